"""A WebRTC player for the tests, built on aiortc and driven through the fake service's
signalling connection as the service's own player would be: it sends the offer, trickles its
candidates, takes the answer and the agent's candidates, decodes what it receives and sends
input over the "input" data channel."""
import asyncio
import json
import re
import threading
import time
from typing import Callable, Optional

import numpy
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

from fake_service import WsConnection

_CANDIDATE = re.compile(r"^a=(candidate:.*)$")


class Player:
    def __init__(self, conn: WsConnection, session_id: str):
        self.conn = conn
        self.session_id = session_id
        self.video_sizes: list[tuple[int, int]] = []
        self.audio_frames = 0
        self.audio_samples: list[numpy.ndarray] = []
        self.first_frame_at: Optional[float] = None
        self.offer_sent_at: Optional[float] = None
        self.answer_at: Optional[float] = None
        self.agent_candidates: list[dict] = []
        self.track_ids: list[tuple[str, str]] = []  # (kind, id) as the player's ontrack saw them
        self.errors: list[str] = []
        self._lock = threading.Lock()
        self._channel = None
        self._channel_open = threading.Event()
        self._pc: Optional[RTCPeerConnection] = None
        self._mids: list[str] = []
        self._seen = 0
        self._answered = False
        self._pending: list[dict] = []
        self._tasks: list[asyncio.Task] = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="player", daemon=True)
        self._thread.start()

    def _run(self, coro, timeout: float = 20.0):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # The offer.
    def make_offer(self) -> tuple[str, list[dict]]:
        """The offer text without its BUNDLE group and candidates, and the candidates as "ice"
        payloads. aiortc gives each m-line its own ICE credentials, which webrtcbin refuses
        inside one BUNDLE group."""
        return self._run(self._make_offer())

    async def _make_offer(self):
        pc = RTCPeerConnection()
        self._pc = pc
        pc.addTransceiver("video", direction="recvonly")
        pc.addTransceiver("audio", direction="recvonly")
        self._channel = pc.createDataChannel("input")
        self._channel.on("open", self._channel_open.set)
        pc.on("track", self._on_track)
        await pc.setLocalDescription(await pc.createOffer())
        lines, candidates, mid, index = [], [], None, -1
        for line in pc.localDescription.sdp.splitlines():
            if line.startswith("a=group:BUNDLE"):
                continue
            if line.startswith("m="):
                index += 1
            if line.startswith("a=mid:"):
                mid = line[len("a=mid:"):]
                self._mids.append(mid)
            match = _CANDIDATE.match(line)
            if match:
                candidates.append({"candidate": match.group(1), "sdpMid": mid, "sdpMLineIndex": index})
                continue
            if line == "a=end-of-candidates":
                continue
            lines.append(line)
        return "\r\n".join(lines) + "\r\n", candidates

    def send_offer(self, sdp: str) -> None:
        self.offer_sent_at = time.monotonic()
        self.conn.send_envelope("offer", self.session_id, {"sdp": sdp})

    def send_candidates(self, candidates: list[dict]) -> None:
        for candidate in candidates:
            self.conn.send_envelope("ice", self.session_id, candidate)

    def connect(self, *, extra_candidates: list[dict] = ()) -> None:
        """Sends `extra_candidates` first (they arrive before the offer), then the offer, then
        the player's own candidates, and starts following the agent's messages."""
        sdp, candidates = self.make_offer()
        self.send_candidates(list(extra_candidates))
        self.offer(sdp, candidates)

    def offer(self, sdp: str, candidates: list[dict]) -> None:
        """Sends an offer made by make_offer and its candidates, and follows the agent's messages."""
        self.send_offer(sdp)
        self.send_candidates(candidates)
        self.follow()

    def follow(self) -> None:
        self._loop.call_soon_threadsafe(lambda: self._tasks.append(asyncio.ensure_future(self._follow())))

    async def _follow(self):
        while True:
            messages = self.conn.messages
            for m in messages[self._seen:]:
                e = m.envelope
                if not e or e.get("sessionId") != self.session_id:
                    continue
                if e["type"] == "answer" and not self._answered:
                    self.answer_at = time.monotonic()
                    await self._pc.setRemoteDescription(RTCSessionDescription(e["payload"]["sdp"], "answer"))
                    self._answered = True
                    for p in self._pending:
                        await self._add_candidate(p)
                elif e["type"] == "ice":
                    self.agent_candidates.append(e["payload"])
                    if self._answered:
                        await self._add_candidate(e["payload"])
                    else:
                        self._pending.append(e["payload"])
            self._seen = len(messages)
            await asyncio.sleep(0.02)

    async def _add_candidate(self, payload: dict) -> None:
        candidate = candidate_from_sdp(payload["candidate"].removeprefix("candidate:"))
        # The agent sends no sdpMid: each of its candidates belongs to the media line that its
        # sdpMLineIndex points at.
        mid = payload.get("sdpMid") or self._mids[payload.get("sdpMLineIndex") or 0]
        candidate.sdpMid = mid
        try:
            await self._pc.addIceCandidate(candidate)
        except Exception as e:  # noqa: BLE001 - recorded for the test
            self.errors.append(f"addIceCandidate: {e!r}")

    def _on_track(self, track) -> None:
        with self._lock:
            self.track_ids.append((track.kind, track.id))
        self._tasks.append(asyncio.ensure_future(self._receive(track)))

    async def _receive(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:  # noqa: BLE001 - the track ended
                return
            with self._lock:
                if track.kind == "video":
                    if self.first_frame_at is None:
                        self.first_frame_at = time.monotonic()
                    self.video_sizes.append((frame.width, frame.height))
                else:
                    self.audio_frames += 1
                    if len(self.audio_samples) < 200:
                        self.audio_samples.append(frame.to_ndarray().reshape(-1, len(frame.layout.channels))[:, 0])

    # Waiting.
    def wait_for(self, condition: Callable[[], bool], what: str, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if condition():
                    return
            time.sleep(0.05)
        raise TimeoutError(f"player: {what} not reached in {timeout} s; video {len(self.video_sizes)}, "
                           f"audio {self.audio_frames}, errors {self.errors}")

    def tone_frequency(self) -> float:
        """The strongest frequency of the received audio, in Hz."""
        with self._lock:
            samples = numpy.concatenate(self.audio_samples[-100:]).astype(float)
        spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
        return float(numpy.argmax(spectrum) * 48000 / len(samples))

    # Input.
    def wait_channel_open(self, timeout: float = 20.0) -> None:
        if not self._channel_open.wait(timeout):
            raise TimeoutError("player: the input channel did not open")

    def send_input(self, message, binary: bool = False) -> None:
        text = message if isinstance(message, str) else json.dumps(message)
        data = text.encode() if binary else text
        self._loop.call_soon_threadsafe(self._channel.send, data)

    def open_channel(self, label: str):
        async def create():
            return self._pc.createDataChannel(label)
        return self._run(create())

    def stall(self, seconds: float) -> None:
        """Freezes like a browser whose processes were all stopped: for `seconds` the player
        neither sends nor reads anything (what arrives meanwhile waits in, or overflows, its
        sockets' buffers), then it goes on."""
        self._loop.call_soon_threadsafe(time.sleep, seconds)

    # The end.
    def vanish(self) -> None:
        """Goes away without a word, as a player whose process died: its sockets close and
        nothing more is sent or answered."""
        self._run(self._drop_sockets(), 10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    async def _drop_sockets(self) -> None:
        for task in self._tasks:
            task.cancel()
        transports = {t.receiver.transport.transport for t in self._pc.getTransceivers()}
        if self._pc.sctp:
            transports.add(self._pc.sctp.transport.transport)
        for ice in transports:
            for protocol in ice._connection._protocols:
                protocol.transport.close()
        await asyncio.sleep(0.2)

    def close(self) -> None:
        if self._loop.is_running():
            self._run(self._close(), 15)
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)

    async def _close(self) -> None:
        for task in self._tasks:
            task.cancel()
        try:
            if self._pc:
                await self._pc.close()
        except Exception:  # noqa: BLE001 - closing what may be half made
            pass
