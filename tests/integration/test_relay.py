"""The relay fallback against the fake service: a real fake game under Xvfb, the fake FFmpeg
running Debian's ffmpeg, and ffprobe on the video the service received."""
import json
import shutil
import struct
import subprocess
import time

import pytest
from conftest import FAKE_GAME, alive, linux_only
from fake_service import Answer

KEY_A = {"type": "input", "payload": {"type": "key", "code": "KeyA", "down": True}}
STOP = {"type": "input", "payload": {"type": "stop"}}

pytestmark = [pytest.mark.skipif(not (FAKE_GAME.exists() and shutil.which("ffprobe")),
                                 reason="needs the fake game and ffprobe"),
              linux_only("the relay's capture (fragmented MP4) has no Windows FFmpeg stand-in")]


def boxes(data: bytes) -> list[str]:
    """The top-level MP4 box types in order."""
    out, i = [], 0
    while i + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[i:i + 8])
        if size == 1:
            size = struct.unpack(">Q", data[i + 8:i + 16])[0]
        if size < 8:
            break
        out.append(kind.decode("latin-1"))
        i += size
    return out


class RelaySession:
    def __init__(self, agent, service, display, ffmpeg_mode="ok"):
        game = agent.home / "games" / "game.exe"
        game.parent.mkdir(exist_ok=True)
        shutil.copy(FAKE_GAME, game)
        self.events = agent.home / "game-events.log"
        agent.use_fakes(ffmpeg_mode)
        agent.env["DISPLAY"] = display
        agent.point_at(service, installations={
            "inst-1": {"executable": game, "title": "Space Game", "launch_args": ["--events", str(self.events)]}})
        self.agent, self.service = agent, service
        # The service counts the session as running, so no heartbeat answer ends it.
        service.set_default("heartbeat", Answer(json={"signalingConnected": True, "sessionActive": True}))
        self.process = agent.start("serve")
        self.conn = service.next_connection()
        self.conn.send_envelope("session_start", "s 1", {"installationId": "inst-1"})
        assert self.conn.next_envelope("status", timeout=30)["payload"] == {"status": "host_connected"}
        assert self.conn.next_envelope("status", timeout=30)["payload"] == {"status": "game_launched"}

    def start_relay(self):
        self.conn.send_envelope("relay_start", "s 1")
        return self.service.next_relay(timeout=15)

    def relay_calls(self):
        return [c for c in self.agent.ffmpeg_calls() if c["kind"] == "relay"]

    def statuses(self):
        return [e["payload"]["status"] for e in self.conn.envelopes if e["type"] == "status"]

    def finish(self):
        self.conn.send_envelope("stop_hosting")
        assert self.process.wait(20) == 0

    def ended(self, reason, timeout=15):
        assert self.conn.next_envelope("stop", timeout=timeout)["payload"] == {"reason": reason}
        self.process.wait_line(f"Session s 1 ended ({reason})", "stdout", timeout=15)


def test_relay_streams_fragmented_mp4_takes_input_and_ends_on_stop(agent, service, xdisplay, tmp_path):
    s = RelaySession(agent, service, xdisplay)
    service.relay_session = "s 1"
    relay = s.start_relay()
    assert relay.request.query == "sessionId=s+1"
    relay.wait_binary(3, timeout=20)
    s.process.wait_line("HTTPS relay s 1: video started")

    relay.send_json(KEY_A)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and "key_press a" not in (s.events.read_text() if s.events.exists() else ""):
        time.sleep(0.05)
    assert "key_press a" in s.events.read_text()

    # Outside input never ends the relay or stalls the video; a flood overfills the input
    # queue, whose surplus is dropped.
    relay.send_text(" " * (1 << 20))
    relay.send_binary(b"\x00" * 100000)
    for bad in ["{", "[]", '{"type":"Input","payload":{"type":"stop"}}', '{"type":"input"}',
                '{"type":"input","payload":{"type":"jump"}}', '{"type":"input","payload":{"type":"stop"}']:
        relay.send_text(bad)
    for _ in range(2000):
        relay.send_json({"type": "input", "payload": {"type": "mouse", "dx": 1, "dy": 0}})
    relay.ping(b"p")
    before = len(relay.wait_binary(1))
    relay.wait_binary(before + 5, timeout=20)
    assert "motion" in s.events.read_text()

    relay.send_json(STOP)
    # The stop comes after the flood, in order: the sanitizer build takes about 6 ms a message.
    s.ended("completed", timeout=60)
    assert s.statuses() == ["host_connected", "game_launched", "player_connected", "active"]
    assert s.process.lines().count("HTTPS relay s 1: video started") == 1
    assert not any("failed" in line for line in s.process.lines())

    calls = s.relay_calls()
    assert len(calls) == 1 and len(calls[0]["argv"]) == 46
    assert calls[0]["stdio"]["stdout"]["kind"] == "pipe"
    deadline = time.monotonic() + 5
    while alive(calls[0]["pid"]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(calls[0]["pid"])

    video = tmp_path / "relay.mp4"
    video.write_bytes(relay.binary)
    kinds = boxes(relay.binary)
    assert kinds[:2] == ["ftyp", "moov"] and kinds.count("moof") >= 2 and kinds.count("moof") == kinds.count("mdat")
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(video)],
                                      capture_output=True, check=True, timeout=30).stdout)
    assert [(st["codec_type"], st["codec_name"]) for st in probe["streams"]] == [("video", "h264")]
    assert all(len(m.data) <= 16384 for m in relay.messages if m.kind == "binary")
    s.finish()


@pytest.mark.parametrize("mode, act, error", [
    ("ok", lambda relay: relay.close(), "Game relay input connection closed"),
    ("ok", lambda relay: relay.drop(), "Game relay input connection closed"),
    ("relay-exit", lambda relay: None, "Game relay capture ended"),
])
def test_relay_failure_ends_the_session_with_host_fault(agent, service, xdisplay, mode, act, error):
    s = RelaySession(agent, service, xdisplay, ffmpeg_mode=mode)
    relay = s.start_relay()
    if mode == "ok":
        relay.wait_binary(1, timeout=20)
    act(relay)
    s.process.wait_line(f"HTTPS relay s 1 failed: {error}", timeout=15)
    s.ended("host_fault")
    if mode == "relay-exit":
        assert any("Cannot load libcuda.so.1" in line for line in s.process.lines())
    for call in s.relay_calls():
        assert not alive(call["pid"])
    s.finish()


def test_session_ending_while_the_relay_connects_leaves_nothing(agent, service, xdisplay):
    s = RelaySession(agent, service, xdisplay)
    service.queue("relay", Answer.drop(delay=4))
    s.conn.send_envelope("relay_start", "s 1")
    service.next_request("relay")
    s.conn.send_envelope("stop", "s 1")
    s.ended("completed")
    time.sleep(0.5)
    assert s.relay_calls() == []
    assert not any("HTTPS relay" in line for line in s.process.lines())
    assert s.statuses() == ["host_connected", "game_launched"]
    s.finish()
