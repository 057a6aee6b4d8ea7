"""The fake hosting service itself: what it records, how it answers, its WebSocket."""
import asyncio
import http.client
import json
import ssl
import threading
import time
import urllib.error
import urllib.request

import aiohttp
import pytest
import yarl

from fake_service import NOT_JSON, OTHER, Answer, FakeService
from conftest import linux_only

pytestmark = linux_only("it tests the fake service, not the program; the Linux run covers it")


def send(service, method, target, body=None, headers=None, conn=None):
    """One request with the target sent exactly as given; returns (status, reason, headers, body)."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.reason, r.headers, r.read()
    finally:
        if own:
            conn.close()


def json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_routes_answer_their_defaults_and_record_requests_as_sent(service):
    cases = [
        ("PATCH", "/host/machines/m%2Fx%20y", b'{"cpu":"c"}', "machine", {"machine_id": "m/x y"}, 200, {}),
        ("POST", "/host/machines/m/installations", b'{"gameId":"g"}', "installations", {"machine_id": "m"}, 200,
         {"installation": {"id": "inst-1"}}),
        ("GET", "/host/machines/m/agent-status?x=%41&y", None, "agent_status", {"machine_id": "m"}, 200,
         {"hostingEnabled": True}),
        ("POST", "/host/machines/m/heartbeat", b'{"sessionId":null}', "heartbeat", {"machine_id": "m"}, 200,
         {"signalingConnected": True, "sessionActive": False}),
        ("POST", "/sessions/s%201/end", b'{"reason":"completed"}', "session_end", {"session_id": "s 1"}, 200, {}),
        ("GET", "/host/machines/m", None, OTHER, {}, 404, {"error": "not found"}),
        ("POST", "/host/machines/m/heartbeat/", b"{}", OTHER, {}, 404, {"error": "not found"}),
        ("GET", "/ws/hostx", None, OTHER, {}, 404, {"error": "not found"}),
    ]
    for method, target, body, route, params, status, answer in cases:
        headers = {"Authorization": "Bearer t\u00e9".encode().decode("latin-1"), "X-Odd-Case": "1"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        got = send(service, method, target, body, headers)
        assert (got[0], got[3]) == (status, json_bytes(answer)), target
        assert got[2]["Content-Type"] == "application/json"

        r = service.next_request()
        path, _, query = target.partition("?")
        assert (r.route, r.method, r.path, r.params, r.status) == (route, method, path, params, status), target
        assert r.query == (query if "?" in target else None)
        assert r.target == target
        assert r.body == (body or b"")
        assert r.json == (NOT_JSON if body is None else json.loads(body))
        assert r.headers["x-odd-case"] == "1"
        assert (b"X-Odd-Case", b"1") in r.raw_headers
        assert r.authorization == "Bearer t\u00e9".encode()
    assert [r.route for r in service.requests("heartbeat")] == ["heartbeat"]


def test_records_show_reused_connections_and_arrival_order(service):
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        for _ in range(2):
            send(service, "POST", "/host/machines/m/heartbeat", b"{}", conn=conn)
    finally:
        conn.close()
    send(service, "POST", "/host/machines/m/heartbeat", b"{}")
    first, second, third = service.wait_requests("heartbeat", 3)
    assert first.peer == second.peer != third.peer
    assert first.time <= second.time <= third.time


def test_queued_answers_are_used_in_order_then_the_default(service):
    service.queue("heartbeat",
                  Answer(503, body=b"busy", reason="Busy Now", headers={"Retry-After": "1"}, content_type="text/plain"),
                  Answer(json=[1]),
                  lambda request: Answer(json={"echo": request.json}))
    assert service.pending("heartbeat") == 3
    got = [send(service, "POST", "/host/machines/m/heartbeat", b'{"n":%d}' % i) for i in range(4)]
    assert [(g[0], g[1], g[3]) for g in got] == [
        (503, "Busy Now", b"busy"),
        (200, "OK", b"[1]"),
        (200, "OK", b'{"echo":{"n":2}}'),
        (200, "OK", b'{"signalingConnected":true,"sessionActive":false}'),
    ]
    assert got[0][2]["Retry-After"] == "1" and got[0][2]["Content-Type"] == "text/plain"
    assert [r.status for r in service.requests("heartbeat")] == [503, 200, 200, 200]

    service.set_default("heartbeat", Answer(204))
    service.queue("heartbeat", Answer(500), Answer(500))
    service.clear_queue("heartbeat")
    assert send(service, "POST", "/host/machines/m/heartbeat", b"{}")[:1] == (204,)
    # Other routes keep their own queues and defaults.
    assert send(service, "GET", "/host/machines/m/agent-status")[3] == b'{"hostingEnabled":true}'
    with pytest.raises(KeyError):
        service.queue("heartbeats", Answer())


def test_answer_bodies_can_be_huge_chunked_or_trickled(service):
    service.queue("agent_status",
                  Answer.huge(20 << 20, tail=b'{"hostingEnabled":false}'),
                  Answer(json={"hostingEnabled": False}, chunked=True),
                  Answer.trickle(b'{"hostingEnabled":true}', 0.05, chunk=5))
    status, _, headers, body = send(service, "GET", "/host/machines/m/agent-status")
    assert (status, headers["Content-Length"], len(body)) == (200, str(20 << 20), 20 << 20)
    assert body.endswith(b' {"hostingEnabled":false}') and body.strip() == b'{"hostingEnabled":false}'

    status, _, headers, body = send(service, "GET", "/host/machines/m/agent-status")
    assert (headers["Transfer-Encoding"], headers["Content-Length"], body) == (
        "chunked", None, b'{"hostingEnabled":false}')

    start = time.monotonic()
    status, _, headers, body = send(service, "GET", "/host/machines/m/agent-status")
    assert (headers["Content-Length"], body) == ("23", b'{"hostingEnabled":true}')
    assert time.monotonic() - start >= 4 * 0.05  # five pieces, four pauses


def test_answers_can_be_delayed_or_dropped(service):
    service.queue("machine", Answer(json={}, delay=0.3), Answer.drop(), Answer.drop(reset=True))
    start = time.monotonic()
    assert send(service, "PATCH", "/host/machines/m", b"{}")[0] == 200
    assert time.monotonic() - start >= 0.3
    assert service.next_request("machine").status == 200

    for expected in (http.client.RemoteDisconnected, ConnectionResetError):
        with pytest.raises(expected):
            send(service, "PATCH", "/host/machines/m", b"{}")
        assert service.next_request("machine").status is None


def test_redirect_to_another_port_is_answered_and_recorded_there(service, other_service):
    target = other_service.url_for("/host/machines/m/agent-status")
    service.queue("agent_status", Answer.redirect(target))
    other_service.queue("agent_status", Answer(json={"hostingEnabled": False}))
    request = urllib.request.Request(service.url_for("/host/machines/m/agent-status"),
                                     headers={"Authorization": "Bearer t"})
    with urllib.request.urlopen(request, timeout=10) as r:
        assert r.read() == b'{"hostingEnabled":false}'
    first, = service.requests()
    assert (first.status, first.route) == (302, "agent_status")
    second, = other_service.requests()
    assert (second.route, second.path, second.status) == ("agent_status", "/host/machines/m/agent-status", 200)
    assert other_service.port != service.port


def test_base_path_puts_every_route_under_it():
    with FakeService(base_path="/api/") as service:
        assert service.url == f"http://127.0.0.1:{service.port}/api"
        assert send(service, "GET", "/api/host/machines/m/agent-status")[0] == 200
        assert send(service, "GET", "/host/machines/m/agent-status")[0] == 404
        assert [r.route for r in service.requests()] == ["agent_status", OTHER]
        assert service.ws_url().startswith(f"ws://127.0.0.1:{service.port}/api/ws/host?machineId=")


def test_https_is_trusted_only_with_its_own_certificate(https_service):
    url = https_service.url_for("/host/machines/m/agent-status")
    assert url.startswith("https://127.0.0.1:")
    with pytest.raises(urllib.error.URLError) as refused:
        urllib.request.urlopen(url, timeout=10)
    assert isinstance(refused.value.reason, ssl.SSLCertVerificationError)
    assert https_service.requests() == []

    context = ssl.create_default_context(cafile=str(https_service.cert_path))
    with urllib.request.urlopen(url, timeout=10, context=context) as r:
        assert r.read() == b'{"hostingEnabled":true}'

    async def over_wss():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(https_service.ws_url(), ssl=context,
                                          headers={"Authorization": "Bearer test-token"}) as ws:
                await ws.send_str("over tls")
                await asyncio.to_thread(https_service.next_connection().next_message, None, 10)

    run(over_wss())
    assert https_service.connections[0].messages[0].data == "over tls"


async def ws_status(url, headers):
    """The status of a WebSocket opening: 101 when it was accepted."""
    async with aiohttp.ClientSession() as session:
        try:
            async with session.ws_connect(yarl.URL(url, encoded=True), headers=headers):
                return 101
        except aiohttp.WSServerHandshakeError as e:
            return e.status


def test_websocket_opening_needs_the_bearer_token_and_the_machine_id(service):
    base = f"ws://127.0.0.1:{service.port}/ws/host"
    good = {"Authorization": "Bearer test-token"}
    cases = [
        ("?machineId=machine-1", {}, "bearer None"),
        ("?machineId=machine-1", {"Authorization": "Bearer wrong"}, "bearer b'Bearer wrong'"),
        ("?machineId=machine-1", {"Authorization": "bearer test-token"}, "bearer b'bearer test-token'"),
        ("?machineId=machine-1", {"Authorization": "Bearer test-token "}, "bearer"),
        ("", good, "query None"),
        ("?machineId=machine-2", good, "query 'machineId=machine-2'"),
        ("?machineId=machine-1&machineId=machine-1", good, "query"),
        ("?machineId=machine-1&x=1", good, "query"),
    ]
    for query, headers, note in cases:
        assert run(ws_status(base + query, headers)) == 401, (query, headers)
        r = service.next_request("ws")
        assert (r.status, r.note.startswith(note)) == (401, True), (query, headers, r.note)
    assert service.connections == []

    service.machine_id, service.token = "a b&c", "t\tk"
    assert run(ws_status(base + "?machineId=a+b%26c", {"Authorization": "Bearer t\tk"})) == 101
    r = service.next_request("ws")
    assert (r.status, r.query, r.authorization) == (101, "machineId=a+b%26c", b"Bearer t\tk")
    assert service.next_connection().request is r


def test_websocket_opening_can_be_scripted(service):
    service.queue("ws", Answer(503, json={"error": "busy"}))
    headers = {"Authorization": "Bearer test-token"}
    assert run(ws_status(service.ws_url(), headers)) == 503
    assert run(ws_status(service.ws_url(), headers)) == 101
    assert [r.status for r in service.requests("ws")] == [503, 101]
    assert len(service.connections) == 1


def test_websocket_frames_travel_both_ways_and_are_recorded(service):
    async def exchange():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(service.ws_url(), headers={"Authorization": "Bearer test-token"},
                                          autoping=False) as ws:
                conn = await asyncio.to_thread(service.next_connection)
                await ws.send_str('{"type":"status","sessionId":"s1","payload":{"status":"host_connected"}}')
                await ws.send_str("hello")
                await ws.send_bytes(b"\x00\x01")
                await ws.ping(b"p1")
                assert await asyncio.to_thread(conn.next_envelope, "status") == {
                    "type": "status", "sessionId": "s1", "payload": {"status": "host_connected"}}
                ping = await asyncio.to_thread(conn.next_message, lambda m: m.kind == "ping")
                assert ping.data == b"p1"
                assert (await ws.receive()).type == aiohttp.WSMsgType.PONG  # the fake's answer

                await asyncio.to_thread(conn.send_envelope, "session_start", "s2", {"installationId": "inst-1"})
                await asyncio.to_thread(conn.send_envelope, "stop_hosting")
                await asyncio.to_thread(conn.send_text, "not json")
                await asyncio.to_thread(conn.send_binary, b"\xff")
                await asyncio.to_thread(conn.ping, b"p2")
                await asyncio.to_thread(conn.send_raw_frame, 0x1, b"\xc3\x28")
                got = [await ws.receive() for _ in range(5)]
                assert [(m.type, m.data) for m in got] == [
                    (aiohttp.WSMsgType.TEXT,
                     '{"type":"session_start","sessionId":"s2","payload":{"installationId":"inst-1"}}'),
                    (aiohttp.WSMsgType.TEXT, '{"type":"stop_hosting"}'),
                    (aiohttp.WSMsgType.TEXT, "not json"),
                    (aiohttp.WSMsgType.BINARY, b"\xff"),
                    (aiohttp.WSMsgType.PING, b"p2"),
                ]
                await ws.pong(b"p2")
                await asyncio.to_thread(conn.next_message, lambda m: m.kind == "pong")
                # Text that is not UTF-8 is a protocol error for the client.
                assert (await ws.receive()).type == aiohttp.WSMsgType.ERROR
                return conn

    conn = run(exchange())
    assert [(m.kind, m.data) for m in conn.messages][:5] == [
        ("text", '{"type":"status","sessionId":"s1","payload":{"status":"host_connected"}}'),
        ("text", "hello"),
        ("binary", b"\x00\x01"),
        ("ping", b"p1"),
        ("pong", b"p2"),
    ]
    assert conn.messages[1].json is NOT_JSON and conn.messages[1].envelope is None
    assert conn.envelopes == [{"type": "status", "sessionId": "s1", "payload": {"status": "host_connected"}}]
    assert conn.wait_ended() in ("agent_closed", "eof", "error")


def test_connections_are_kept_apart_and_end_in_the_way_chosen(service):
    async def one(text, end):
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(service.ws_url(), headers={"Authorization": "Bearer test-token"}) as ws:
                conn = await asyncio.to_thread(service.next_connection)
                await ws.send_str(text)
                await asyncio.to_thread(conn.next_message)
                if end == "agent":
                    await ws.close(code=4000, message=b"agent bye")
                else:
                    # Receiving meanwhile, so that the client answers a close frame at once.
                    receiving = asyncio.create_task(ws.receive())
                    await asyncio.to_thread(end, conn)
                    msg = await receiving
                    return conn, msg.type, msg.data, msg.extra
                return conn, None, None, None

    conn, kind, code, reason = run(one("first", lambda c: c.close(4001, "bye")))
    assert (conn.index, conn.end, conn.close_code) == (0, "closed", 1000)  # aiohttp answers with 1000
    assert (kind, code, reason) == (aiohttp.WSMsgType.CLOSE, 4001, "bye")

    for reset in (True, False):
        conn, kind, _, _ = run(one(f"reset={reset}", lambda c: c.drop(reset=reset)))
        assert conn.end == "dropped"
        assert kind in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)  # no close frame

    conn, _, _, _ = run(one("last", "agent"))
    assert conn.wait_ended() == "agent_closed"
    assert (conn.close_code, conn.messages[-1].extra) == (4000, "agent bye")

    texts = [[m.data for m in c.messages if m.kind == "text"] for c in service.connections]
    assert texts == [["first"], ["reset=True"], ["reset=False"], ["last"]]
    # A wait on an ended connection gives up at once instead of running out its time.
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="ended"):
        service.connections[0].next_message(lambda m: m.kind == "text", timeout=30)
    assert time.monotonic() - start < 10
    with pytest.raises(TimeoutError):
        service.next_connection(timeout=0.2)


def test_stop_ends_open_sockets_and_pending_answers():
    service = FakeService().start()
    service.queue("agent_status", Answer(json={}, delay=60))
    outcome = []

    def slow_request():
        try:
            outcome.append(send(service, "GET", "/host/machines/m/agent-status"))
        except Exception as e:  # noqa: BLE001 - the outcome is what the test looks at
            outcome.append(e)

    async def hold_socket():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(service.ws_url(), headers={"Authorization": "Bearer test-token"}) as ws:
                await asyncio.to_thread(service.next_connection)
                await asyncio.to_thread(service.wait_requests, "agent_status")
                await asyncio.to_thread(service.stop)
                return (await ws.receive(timeout=10)).type

    thread = threading.Thread(target=slow_request)
    thread.start()
    assert run(hold_socket()) in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    thread.join(15)
    assert not thread.is_alive()
    assert isinstance(outcome[0], (ConnectionError, http.client.HTTPException))
    assert service.connections[0].end == "stopped"


def test_relay_socket_checks_its_opening_records_video_and_sends_input(service):
    base = f"ws://127.0.0.1:{service.port}/ws/relay/host"
    good = {"Authorization": "Bearer test-token"}
    for query, headers in [("?sessionId=s1", {}), ("", good), ("?sessionId=", good),
                           ("?sessionId=s1&x=1", good), ("?machineId=machine-1", good)]:
        assert run(ws_status(base + query, headers)) == 401, (query, headers)
    service.relay_session = "s 1"
    assert run(ws_status(base + "?sessionId=s1", good)) == 401
    assert service.relays == [] and service.connections == []

    async def exchange():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(yarl.URL(base + "?sessionId=s+1", encoded=True), headers=good) as ws:
                await ws.send_bytes(b"moov")
                await ws.send_bytes(b"moof")
                msg = await ws.receive()
                assert (msg.type, msg.data) == (aiohttp.WSMsgType.TEXT, '{"type":"input"}')
                msg = await ws.receive()
                assert (msg.type, msg.data) == (aiohttp.WSMsgType.BINARY, b"\x00")
                msg = await ws.receive()
                assert msg.type == aiohttp.WSMsgType.CLOSE

    thread = threading.Thread(target=run, args=(exchange(),))
    thread.start()
    relay = service.next_relay()
    assert relay.request.route == "relay" and relay.request.query == "sessionId=s+1"
    relay.wait_binary(2)
    assert relay.binary == b"moovmoof"
    relay.send_json({"type": "input"})
    relay.send_binary(b"\x00")
    relay.close()
    thread.join(10)
    assert service.connections == []
