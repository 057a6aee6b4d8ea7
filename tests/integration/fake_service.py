"""A local stand-in of the hosting service: the control API, the signalling WebSocket and the
relay WebSocket.

It listens on 127.0.0.1 on a port the system picks and runs its own event loop in a thread
of its own, so that synchronous tests can script its answers and read what it received
while the agent talks to it. Every wait is bounded and raises TimeoutError when it expires.

    service = FakeService().start()
    service.queue("heartbeat", Answer(json={"signalingConnected": False}))
    ...
    hb = service.next_request("heartbeat")
    conn = service.next_connection()
    conn.send_envelope("stop_hosting")
    relay = service.next_relay()          # the agent's relay socket of a session
    relay.send_json({"type": "input", "payload": {"type": "stop"}})
    service.stop()
"""
from __future__ import annotations

import asyncio
import collections
import json
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Union
from urllib.parse import parse_qsl, unquote, urlencode

from aiohttp import WSMsgType, web
from multidict import CIMultiDict

DEFAULT_TIMEOUT = 10.0
HOST = "127.0.0.1"

# Route name, method, path pattern under the base path (matched against the raw path).
ROUTES = [
    ("machine", "PATCH", r"/host/machines/(?P<machine_id>[^/]+)"),
    ("installations", "POST", r"/host/machines/(?P<machine_id>[^/]+)/installations"),
    ("agent_status", "GET", r"/host/machines/(?P<machine_id>[^/]+)/agent-status"),
    ("heartbeat", "POST", r"/host/machines/(?P<machine_id>[^/]+)/heartbeat"),
    ("session_end", "POST", r"/sessions/(?P<session_id>[^/]+)/end"),
    ("ws", "GET", r"/ws/host"),
    ("relay", "GET", r"/ws/relay/host"),
]
# Every request that matches no route (wrong method included).
OTHER = "other"
ROUTE_NAMES = [name for name, _, _ in ROUTES] + [OTHER]

_UNSET = object()
# The default of the "ws" route: check the credentials and open the WebSocket.
UPGRADE = object()


class NotJson:
    """The parsed value of a body or frame that is not JSON."""

    def __repr__(self) -> str:
        return "NOT_JSON"


NOT_JSON = NotJson()


def _parse_json(data: Union[str, bytes]) -> Any:
    try:
        return json.loads(data)
    except (ValueError, UnicodeDecodeError):
        return NOT_JSON


def _compact(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


class Answer:
    """One scripted HTTP answer.

    status, json (a value written as compact JSON) or body (raw bytes or text), extra
    headers, reason (the status line's text), delay (seconds before the status line),
    content_type, chunked (transfer-encoding chunked instead of a content length).
    Use the class methods for redirects, huge or trickled bodies and dropped connections.
    """

    def __init__(self, status: int = 200, json: Any = _UNSET, body: Union[bytes, str, None] = None,
                 headers: Optional[dict] = None, delay: float = 0.0, *, reason: Optional[str] = None,
                 content_type: str = "application/json", chunked: bool = False):
        if json is not _UNSET and body is not None:
            raise ValueError("give json or body, not both")
        if isinstance(body, str):
            body = body.encode()
        if body is None:
            body = _compact(json) if json is not _UNSET else b""
        self.status = status
        self.headers = dict(headers or {})
        self.delay = delay
        self.reason = reason
        self.content_type = content_type
        self.chunked = chunked
        self.interval = 0.0
        self.dropped = False
        self.reset = False
        self.length = len(body)
        self._chunks: Callable[[], Iterator[bytes]] = lambda: iter([body] if body else [])

    @classmethod
    def redirect(cls, location: str, status: int = 302, **kwargs) -> "Answer":
        answer = cls(status, **kwargs)
        answer.headers["Location"] = location
        return answer

    @classmethod
    def huge(cls, size: int, *, tail: bytes = b"{}", fill: bytes = b" ", chunk: int = 1 << 16,
             **kwargs) -> "Answer":
        """A body of `size` bytes: `fill` repeated, then `tail` (by default valid JSON)."""
        if len(fill) != 1 or size < len(tail):
            raise ValueError("fill is one byte and size covers the tail")
        answer = cls(**kwargs)
        answer.length = size

        def chunks() -> Iterator[bytes]:
            left = size - len(tail)
            while left > 0:
                n = min(chunk, left)
                yield fill * n
                left -= n
            if tail:
                yield tail

        answer._chunks = chunks
        return answer

    @classmethod
    def trickle(cls, body: Union[bytes, str], interval: float, *, chunk: int = 1, **kwargs) -> "Answer":
        """The head at once, then the body `chunk` bytes at a time, `interval` seconds apart."""
        answer = cls(body=body, **kwargs)
        data = body.encode() if isinstance(body, str) else body
        answer.interval = interval
        answer._chunks = lambda: (data[i:i + chunk] for i in range(0, len(data), chunk))
        return answer

    @classmethod
    def drop(cls, delay: float = 0.0, *, reset: bool = False) -> "Answer":
        """No answer: the connection is closed (with a TCP reset when `reset`) after `delay`."""
        answer = cls(delay=delay)
        answer.dropped = True
        answer.reset = reset
        return answer

    def chunks(self) -> Iterator[bytes]:
        return self._chunks()


DEFAULT_ANSWERS = {
    "machine": Answer(json={}),
    "installations": Answer(json={"installation": {"id": "inst-1"}}),
    "agent_status": Answer(json={"hostingEnabled": True}),
    "heartbeat": Answer(json={"signalingConnected": True, "sessionActive": False}),
    "session_end": Answer(json={}),
    "ws": UPGRADE,
    "relay": UPGRADE,
    OTHER: Answer(404, json={"error": "not found"}),
}

# A queued or default answer may also be a function of the recorded request.
AnswerLike = Union[Answer, Callable[["Request"], Answer], object]


@dataclass
class Request:
    """One request as the fake received it."""

    route: str                  # a name of ROUTES, or OTHER
    method: str
    path: str                   # the raw path as sent, percent-encoding kept, without the query
    query: Optional[str]        # the raw text after '?', None when the target has no '?'
    params: dict                # route placeholders, percent-decoded
    headers: CIMultiDict        # every header, names case-insensitive
    raw_headers: list           # (name, value) byte pairs in the order sent
    body: bytes
    time: float                 # time.monotonic() when the head arrived
    peer: tuple                 # the client's (address, port): equal ports mean a reused connection
    version: str                # "1.1"
    status: Optional[int] = None   # what the fake answered; None while pending or when dropped
    note: str = ""              # why a WebSocket opening was refused

    @property
    def target(self) -> str:
        return self.path if self.query is None else f"{self.path}?{self.query}"

    @property
    def json(self) -> Any:
        return _parse_json(self.body)

    @property
    def authorization(self) -> Optional[bytes]:
        values = [v for k, v in self.raw_headers if k.lower() == b"authorization"]
        return values[0] if len(values) == 1 else None


@dataclass
class Message:
    """One frame the agent sent over a WebSocket."""

    kind: str           # "text", "binary", "ping", "pong" or "close"
    data: Any           # str for text; bytes for binary, ping and pong; the code for close
    time: float
    extra: str = ""     # the close reason
    json: Any = field(default=NOT_JSON)

    @property
    def envelope(self) -> Optional[dict]:
        """The parsed frame when it is a JSON object with a "type"."""
        if isinstance(self.json, dict) and "type" in self.json:
            return self.json
        return None


def _call(loop: asyncio.AbstractEventLoop, coro, timeout: float):
    future = asyncio.run_coroutine_threadsafe(coro, loop)
    try:
        return future.result(timeout)
    except TimeoutError:
        future.cancel()
        raise TimeoutError(f"the fake service did not finish in {timeout} s") from None


def _abort(transport, reset: bool) -> None:
    if transport is None:
        return
    if reset:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            # Linger 0 turns the close into a TCP reset.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


class WsConnection:
    """One accepted signalling WebSocket; its methods are called from the test's thread."""

    def __init__(self, service: "FakeService", index: int, request: Request, ws: web.WebSocketResponse,
                 transport):
        self.index = index          # 0 for the first connection of the service, then 1, ...
        self.request = request      # the opening request
        self._service = service
        self._ws = ws
        self._transport = transport
        self._messages: list[Message] = []
        self._cursor = 0
        self._end: Optional[str] = None
        self._close_requested = False
        self._close_done = asyncio.Event()

    # Records.
    @property
    def messages(self) -> list[Message]:
        with self._service._cond:
            return list(self._messages)

    @property
    def envelopes(self) -> list[dict]:
        return [m.envelope for m in self.messages if m.envelope is not None]

    @property
    def binary(self) -> bytes:
        """Every binary frame of the agent joined, in order (the relay's video)."""
        return b"".join(m.data for m in self.messages if m.kind == "binary")

    def wait_binary(self, count: int = 1, timeout: float = DEFAULT_TIMEOUT) -> list[Message]:
        """Waits until at least `count` binary frames arrived; returns them all."""
        with self._service._cond:
            def frames() -> list[Message]:
                return [m for m in self._messages if m.kind == "binary"]
            self._service._cond.wait_for(lambda: len(frames()) >= count or self._end is not None, timeout)
            got = frames()
            if len(got) < count:
                raise TimeoutError(f"connection {self.index}: {len(got)} of {count} binary frames "
                                   f"in {timeout} s (end: {self._end})")
            return got

    @property
    def end(self) -> Optional[str]:
        """None while open; then "agent_closed", "closed" (by the test), "dropped", "eof",
        "error" or "stopped"."""
        with self._service._cond:
            return self._end

    @property
    def close_code(self) -> Optional[int]:
        """The code of the agent's close frame (also its answer to the test's close)."""
        for m in self.messages:
            if m.kind == "close":
                return m.data
        return None

    def next_message(self, predicate: Optional[Callable[[Message], bool]] = None,
                     timeout: float = DEFAULT_TIMEOUT) -> Message:
        """The first message after the previous one returned here that matches `predicate`;
        the messages skipped over are not returned again by this method."""
        cond = self._service._cond
        found: list[int] = []

        def ready() -> bool:
            for i in range(self._cursor, len(self._messages)):
                if predicate is None or predicate(self._messages[i]):
                    found.append(i)
                    return True
            return self._end is not None

        with cond:
            cond.wait_for(ready, timeout)
            if not found:
                state = f"ended ({self._end})" if self._end else f"nothing in {timeout} s"
                raise TimeoutError(f"connection {self.index}: no matching message, {state}; "
                                   f"received {self._messages[self._cursor:]!r}")
            self._cursor = found[0] + 1
            return self._messages[found[0]]

    def next_envelope(self, type: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """The next text frame that parses as an envelope (of `type` when given)."""
        msg = self.next_message(
            lambda m: m.envelope is not None and (type is None or m.envelope["type"] == type), timeout)
        return msg.envelope

    def wait_ended(self, timeout: float = DEFAULT_TIMEOUT) -> str:
        with self._service._cond:
            if not self._service._cond.wait_for(lambda: self._end is not None, timeout):
                raise TimeoutError(f"connection {self.index} still open after {timeout} s")
            return self._end

    # Sending to the agent.
    def send_text(self, text: str, timeout: float = DEFAULT_TIMEOUT) -> None:
        self._run(self._ws.send_str(text), timeout)

    def send_json(self, value: Any, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.send_text(_compact(value).decode(), timeout)

    def send_envelope(self, type: str, session_id: Any = _UNSET, payload: Any = _UNSET,
                      timeout: float = DEFAULT_TIMEOUT) -> None:
        """{"type", "sessionId", "payload"}; keys left out when not given."""
        value: dict = {"type": type}
        if session_id is not _UNSET:
            value["sessionId"] = session_id
        if payload is not _UNSET:
            value["payload"] = payload
        self.send_json(value, timeout)

    def send_binary(self, data: bytes, timeout: float = DEFAULT_TIMEOUT) -> None:
        self._run(self._ws.send_bytes(data), timeout)

    def ping(self, data: bytes = b"", timeout: float = DEFAULT_TIMEOUT) -> None:
        self._run(self._ws.ping(data), timeout)

    def pong(self, data: bytes = b"", timeout: float = DEFAULT_TIMEOUT) -> None:
        self._run(self._ws.pong(data), timeout)

    def send_raw_frame(self, opcode: int, payload: bytes = b"", *, fin: bool = True, rsv: int = 0,
                       timeout: float = DEFAULT_TIMEOUT) -> None:
        """Writes one frame as given, bypassing every check: for invalid UTF-8 text,
        reserved opcodes or bits, fragments."""
        head = bytearray([(0x80 if fin else 0) | (rsv & 7) << 4 | opcode & 0x0F])
        n = len(payload)
        if n < 126:
            head.append(n)
        elif n < 1 << 16:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)

        async def write() -> None:
            self._transport.write(bytes(head) + payload)

        self._run(write(), timeout)

    def close(self, code: int = 1000, message: Union[bytes, str] = b"", timeout: float = DEFAULT_TIMEOUT) -> None:
        """A close frame with `code`, then waits (bounded) for the agent's close frame."""
        if isinstance(message, str):
            message = message.encode()

        async def close() -> None:
            self._close_requested = True
            try:
                await self._ws.close(code=code, message=message)
            finally:
                self._close_done.set()

        self._run(close(), timeout)
        self.wait_ended(timeout)

    def drop(self, reset: bool = True, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Ends the TCP connection without a close frame: a reset, or a plain FIN."""

        async def drop() -> None:
            self._set_end("dropped")
            _abort(self._transport, reset)

        self._run(drop(), timeout)
        self.wait_ended(timeout)

    # Inside the loop.
    def _run(self, coro, timeout: float):
        return _call(self._service._loop, coro, timeout)

    def _add(self, msg: Message) -> None:
        with self._service._cond:
            self._messages.append(msg)
            self._service._cond.notify_all()

    def _set_end(self, reason: str) -> None:
        with self._service._cond:
            if self._end is None:
                self._end = reason
            self._service._cond.notify_all()

    async def _record(self, msg) -> bool:
        """Records one frame of the agent; True when it was the close frame."""
        now = time.monotonic()
        if msg.type == WSMsgType.TEXT:
            self._add(Message("text", msg.data, now, json=_parse_json(msg.data)))
        elif msg.type == WSMsgType.BINARY:
            self._add(Message("binary", msg.data, now, json=_parse_json(msg.data)))
        elif msg.type == WSMsgType.PING:
            self._add(Message("ping", msg.data, now))
            try:
                await self._ws.pong(msg.data)
            except ConnectionError:
                pass
        elif msg.type == WSMsgType.PONG:
            self._add(Message("pong", msg.data, now))
        elif msg.type == WSMsgType.CLOSE:
            self._add(Message("close", msg.data, now, extra=msg.extra or ""))
            return True
        return False

    async def _read_close_answer(self) -> None:
        """After the test's close frame, reads the agent's last frames up to its own close frame.
        aiohttp leaves that reading to whoever was receiving, so it is done here."""
        try:
            await asyncio.wait_for(self._close_done.wait(), DEFAULT_TIMEOUT)
        except asyncio.TimeoutError:
            return
        for _ in range(10_000):
            try:
                msg = await asyncio.wait_for(self._ws._reader.read(), 5.0)
            except Exception:  # noqa: BLE001 - the end of the stream, an error or no answer
                return
            if await self._record(msg):
                return

    async def _receive_loop(self) -> None:
        end = "eof"
        while True:
            msg = await self._ws.receive()
            if msg.type == WSMsgType.CLOSING:
                # The test's close(): its frame is out and the socket stops taking frames.
                await self._read_close_answer()
                end = "closed"
                break
            if await self._record(msg):
                end = "agent_closed"
                break
            if msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR):
                end = "error" if msg.type == WSMsgType.ERROR else "eof"
                break
        if self._close_requested and end != "closed":
            # close() came while no frame was awaited and read the agent's answer itself.
            try:
                await asyncio.wait_for(self._close_done.wait(), DEFAULT_TIMEOUT)
            except asyncio.TimeoutError:
                pass
            if self.close_code is None and self._ws.exception() is None and self._ws.close_code is not None:
                self._add(Message("close", self._ws.close_code, time.monotonic()))
            end = "closed"
        self._set_end(end)


class FakeService:
    """The hosting service on 127.0.0.1.

    https: serve TLS with a self-signed certificate made at start (cert_path) that no
    client trusts by default; with ca (a folder holding ca.pem and ca.key) the certificate
    is signed by that authority for tls_names instead, and use_certificate() changes it for
    later handshakes. token and machine_id: what the WebSocket opening must carry
    (bearer header and the "machineId" query); both may be changed while running.
    base_path: a path prefix under which every route lives (e.g. "/api").
    """

    def __init__(self, *, https: bool = False, token: Union[str, bytes] = "test-token",
                 machine_id: str = "machine-1", base_path: str = "", name: str = "service",
                 ca: Optional[Path] = None, tls_names: tuple = (f"IP:{HOST}",)):
        self.https = https
        self.ca = ca
        self.tls_names = tls_names
        self._ssl_context: Optional[ssl.SSLContext] = None
        self.token = token
        self.machine_id = machine_id
        self.base_path = base_path.rstrip("/")
        self.name = name
        self.port: Optional[int] = None
        self.cert_path: Optional[Path] = None
        self._cond = threading.Condition()
        self._requests: list[Request] = []
        self._request_cursors: dict[Optional[str], int] = {}
        self._connections: list[WsConnection] = []
        self._connection_cursor = 0
        self._relays: list[WsConnection] = []
        self._relay_cursor = 0
        # The "sessionId" a relay opening must carry; None accepts any one non-empty id.
        self.relay_session: Optional[str] = None
        self._queues = {name: collections.deque() for name in ROUTE_NAMES}
        self._defaults = dict(DEFAULT_ANSWERS)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self._tasks: set[asyncio.Task] = set()
        self._tls_dir: Optional[Path] = None

    # Starting and stopping.
    def start(self, timeout: float = DEFAULT_TIMEOUT) -> "FakeService":
        ssl_context = self._make_tls() if self.https else None
        self._loop = asyncio.new_event_loop()
        started = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(self._start(ssl_context))
            except BaseException as e:  # reported to start()
                failure.append(e)
                self._loop.close()
                started.set()
                return
            started.set()
            self._loop.run_forever()
            self._loop.close()

        self._thread = threading.Thread(target=run, name=f"fake-{self.name}", daemon=True)
        self._thread.start()
        if not started.wait(timeout):
            raise TimeoutError(f"fake {self.name} did not start in {timeout} s")
        if failure:
            raise failure[0]
        return self

    def stop(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Ends every socket and handler, then the loop and its thread."""
        if self._thread is None:
            return
        if self._thread.is_alive():
            try:
                _call(self._loop, self._stop(), timeout)
            finally:
                self._loop.call_soon_threadsafe(self._loop.stop)
                self._thread.join(timeout)
        self._thread = None
        if self._tls_dir is not None:
            shutil.rmtree(self._tls_dir, ignore_errors=True)
            self._tls_dir = None

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def origin(self) -> str:
        return f"{'https' if self.https else 'http'}://{HOST}:{self.port}"

    @property
    def url(self) -> str:
        """The API base address for the agent's configuration."""
        return self.origin + self.base_path

    def url_for(self, path: str) -> str:
        return self.url + path

    def ws_url(self, machine_id: Optional[str] = None) -> str:
        scheme = "wss" if self.https else "ws"
        query = urlencode({"machineId": self.machine_id if machine_id is None else machine_id})
        return f"{scheme}://{HOST}:{self.port}{self.base_path}/ws/host?{query}"

    # Scripting.
    def queue(self, route: str, *answers: AnswerLike) -> None:
        """Answers for the next requests of `route`, used in order before the default."""
        self._check_route(route)
        with self._cond:
            self._queues[route].extend(answers)

    def set_default(self, route: str, answer: AnswerLike) -> None:
        """The answer once the queue of `route` is empty (UPGRADE for "ws" opens the socket)."""
        self._check_route(route)
        with self._cond:
            self._defaults[route] = answer

    def clear_queue(self, route: str) -> None:
        self._check_route(route)
        with self._cond:
            self._queues[route].clear()

    def pending(self, route: str) -> int:
        """How many queued answers of `route` are still unused."""
        self._check_route(route)
        with self._cond:
            return len(self._queues[route])

    # Records.
    def requests(self, route: Optional[str] = None) -> list[Request]:
        """Every request received so far (of `route` when given), WebSocket openings included."""
        if route is not None:
            self._check_route(route)
        with self._cond:
            return [r for r in self._requests if route is None or r.route == route]

    def wait_requests(self, route: Optional[str] = None, count: int = 1,
                      timeout: float = DEFAULT_TIMEOUT) -> list[Request]:
        """Waits until at least `count` requests (of `route`) arrived; returns them all."""
        if route is not None:
            self._check_route(route)
        with self._cond:
            def matching() -> list[Request]:
                return [r for r in self._requests if route is None or r.route == route]
            if not self._cond.wait_for(lambda: len(matching()) >= count, timeout):
                raise TimeoutError(f"{self.name}: {len(matching())} of {count} {route or ''} requests "
                                   f"in {timeout} s; got {[r.method + ' ' + r.target for r in self._requests]}")
            return matching()

    def next_request(self, route: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT,
                     predicate: Optional[Callable[[Request], bool]] = None) -> Request:
        """The first request (of `route`, matching `predicate`) after the one this method
        returned last for `route`; requests skipped over are not returned again by it."""
        if route is not None:
            self._check_route(route)
        with self._cond:
            start = self._request_cursors.get(route, 0)
            found: list[int] = []

            def ready() -> bool:
                for i in range(start, len(self._requests)):
                    r = self._requests[i]
                    if (route is None or r.route == route) and (predicate is None or predicate(r)):
                        found.append(i)
                        return True
                return False

            if not self._cond.wait_for(ready, timeout):
                raise TimeoutError(f"{self.name}: no further {route or ''} request in {timeout} s; "
                                   f"got {[r.method + ' ' + r.target for r in self._requests]}")
            self._request_cursors[route] = found[0] + 1
            return self._requests[found[0]]

    @property
    def connections(self) -> list[WsConnection]:
        with self._cond:
            return list(self._connections)

    def next_connection(self, timeout: float = DEFAULT_TIMEOUT) -> WsConnection:
        """The accepted WebSocket after the one this method returned last."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._connections) > self._connection_cursor, timeout):
                refused = [(r.status, r.note) for r in self._requests if r.route == "ws"]
                raise TimeoutError(f"{self.name}: no further WebSocket in {timeout} s; openings: {refused}")
            self._connection_cursor += 1
            return self._connections[self._connection_cursor - 1]

    @property
    def relays(self) -> list[WsConnection]:
        with self._cond:
            return list(self._relays)

    def next_relay(self, timeout: float = DEFAULT_TIMEOUT) -> WsConnection:
        """The accepted relay WebSocket after the one this method returned last."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._relays) > self._relay_cursor, timeout):
                refused = [(r.status, r.note) for r in self._requests if r.route == "relay"]
                raise TimeoutError(f"{self.name}: no further relay WebSocket in {timeout} s; openings: {refused}")
            self._relay_cursor += 1
            return self._relays[self._relay_cursor - 1]

    # Inside the loop.
    def _check_route(self, route: str) -> None:
        if route not in self._queues:
            raise KeyError(f"unknown route {route!r}; routes are {ROUTE_NAMES}")

    def _make_tls(self) -> ssl.SSLContext:
        self._tls_dir = Path(tempfile.mkdtemp(prefix="fake-service-tls-"))
        self._ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        if self.ca is not None:
            self.use_certificate(*self.tls_names)
            return self._ssl_context
        cert, key = self._tls_dir / "cert.pem", self._tls_dir / "key.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-keyout", str(key), "-out", str(cert), "-subj", f"/CN={HOST}",
             "-addext", f"subjectAltName=IP:{HOST},DNS:localhost"],
            check=True, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.cert_path = cert
        self._ssl_context.load_cert_chain(cert, key)
        return self._ssl_context

    def use_certificate(self, *names: str) -> None:
        """Serves, from the next TLS handshake on, a certificate of the authority `ca` for
        the subject alternative names `names` ("IP:127.0.0.1", "DNS:example.test")."""
        count = len(list(self._tls_dir.glob("cert-*.pem")))
        cert, key = self._tls_dir / f"cert-{count}.pem", self._tls_dir / f"key-{count}.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-CA", str(self.ca / "ca.pem"), "-CAkey", str(self.ca / "ca.key"),
             "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-keyout", str(key), "-out", str(cert), "-subj", "/CN=fake service",
             "-addext", "subjectAltName=" + ",".join(names)],
            check=True, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.cert_path = cert
        self._ssl_context.load_cert_chain(cert, key)

    async def _start(self, ssl_context: Optional[ssl.SSLContext]) -> None:
        app = web.Application(client_max_size=64 << 20)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, HOST, 0, ssl_context=ssl_context, shutdown_timeout=1.0)
        await site.start()
        self.port = self._runner.addresses[0][1]

    async def _stop(self) -> None:
        for conn in self.connections + self.relays:
            conn._set_end("stopped")
            _abort(conn._transport, reset=False)
        for task in list(self._tasks):
            if task is not asyncio.current_task():
                task.cancel()
        await self._runner.cleanup()

    def _match(self, method: str, path: str) -> tuple[str, dict]:
        if path.startswith(self.base_path + "/"):
            rest = path[len(self.base_path):]
            for name, route_method, pattern in ROUTES:
                m = re.fullmatch(pattern, rest)
                if m and method == route_method:
                    return name, {k: unquote(v) for k, v in m.groupdict().items()}
        return OTHER, {}

    def _take_answer(self, route: str) -> AnswerLike:
        with self._cond:
            queue = self._queues[route]
            return queue.popleft() if queue else self._defaults[route]

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            return await self._serve(request)
        finally:
            self._tasks.discard(task)

    async def _serve(self, request: web.Request) -> web.StreamResponse:
        arrived = time.monotonic()
        path, sep, query = request.raw_path.partition("?")
        route, params = self._match(request.method, path)
        transport = request.transport
        body = await request.read()
        record = Request(
            route=route, method=request.method, path=path, query=query if sep else None, params=params,
            headers=CIMultiDict(request.headers), raw_headers=list(request.raw_headers), body=body,
            time=arrived, peer=tuple(transport.get_extra_info("peername") or ()) if transport else (),
            version=f"{request.version.major}.{request.version.minor}")
        with self._cond:
            self._requests.append(record)
            self._cond.notify_all()
        answer = self._take_answer(route)
        if callable(answer):
            answer = answer(record)
        if answer is UPGRADE:
            return await self._websocket(request, record, relay=route == "relay")
        return await self._answer(request, record, answer)

    async def _answer(self, request: web.Request, record: Request, answer: Answer) -> web.StreamResponse:
        if answer.delay:
            await asyncio.sleep(answer.delay)
        if answer.dropped:
            _abort(request.transport, answer.reset)
            # aiohttp gives up on the handler once the connection is gone.
            raise asyncio.CancelledError()
        response = web.StreamResponse(status=answer.status, reason=answer.reason, headers=answer.headers)
        response.headers.setdefault("Content-Type", answer.content_type)
        if answer.chunked:
            response.enable_chunked_encoding()
        else:
            response.content_length = answer.length
        self._set_status(record, answer.status)
        try:
            await response.prepare(request)
            for i, chunk in enumerate(answer.chunks()):
                if i and answer.interval:
                    await asyncio.sleep(answer.interval)
                await response.write(chunk)
            await response.write_eof()
        except ConnectionError:
            pass  # the agent gave up on the answer
        return response

    def _set_status(self, record: Request, status: int, note: str = "") -> None:
        with self._cond:
            record.status = status
            record.note = note
            self._cond.notify_all()

    def _refusal(self, record: Request, relay: bool) -> Optional[str]:
        with self._cond:
            token, machine_id, session = self.token, self.machine_id, self.relay_session
        expected = b"Bearer " + (token if isinstance(token, bytes) else token.encode())
        if record.authorization != expected:
            return f"bearer {record.authorization!r} is not {expected!r}"
        pairs = parse_qsl(record.query or "", keep_blank_values=True)
        if relay:
            if len(pairs) != 1 or pairs[0][0] != "sessionId" or not pairs[0][1] or \
                    (session is not None and pairs[0][1] != session):
                return f"query {record.query!r} does not name sessionId={session!r}"
        elif pairs != [("machineId", machine_id)]:
            return f"query {record.query!r} does not name machineId={machine_id!r}"
        return None

    async def _websocket(self, request: web.Request, record: Request, relay: bool = False) -> web.StreamResponse:
        refusal = self._refusal(record, relay)
        if refusal is not None:
            self._set_status(record, 401, refusal)
            return web.json_response({"error": "unauthorized"}, status=401)
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=0, timeout=5.0)
        try:
            await ws.prepare(request)
        except web.HTTPException as e:
            self._set_status(record, e.status, "not a WebSocket opening")
            raise
        self._set_status(record, 101)
        with self._cond:
            accepted = self._relays if relay else self._connections
            conn = WsConnection(self, len(accepted), record, ws, request.transport)
            accepted.append(conn)
            self._cond.notify_all()
        try:
            await conn._receive_loop()
        finally:
            conn._set_end("stopped")
        return ws
