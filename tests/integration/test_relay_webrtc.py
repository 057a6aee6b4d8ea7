"""The relay taking over from WebRTC, and one complete run from pairing to Ctrl+C, in a network
namespace of the test's own (WebRTC finds only loopback-range addresses there)."""
import json
import shutil
import time

import pytest
from conftest import ANSWER_WAIT, FAKE_GAME, alive, linux_only
from fake_service import Answer, FakeService
from private_network import PrivateNetwork, display, network  # noqa: F401 (fixtures)
from test_relay import STOP, boxes
from webrtc_player import Player

_unavailable = PrivateNetwork.why_unavailable()
pytestmark = [pytest.mark.skipif(_unavailable is not None, reason=_unavailable or ""),
              linux_only("the relay's capture (fragmented MP4) has no Windows FFmpeg stand-in")]

KEY = {"type": "key", "code": "KeyA", "down": True}


@pytest.fixture
def relay_service(network):
    service = FakeService(name="relay-service").start()
    # The service counts the session as running, so no heartbeat answer ends it.
    service.set_default("heartbeat", Answer(json={"signalingConnected": True, "sessionActive": True}))
    try:
        yield service
    finally:
        service.stop()


def install_game(agent, display):
    game = agent.home / "games" / "game.exe"
    game.parent.mkdir(exist_ok=True)
    shutil.copy(FAKE_GAME, game)
    agent.use_fakes()
    agent.env["DISPLAY"] = display
    return game, agent.home / "game-events.log"


def wait_event(events, word, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if events.exists() and any(word in line for line in events.read_text().splitlines()):
            return
        time.sleep(0.05)
    raise TimeoutError(f"no {word!r} in the game's event log")


def statuses(conn, sid):
    return [e["payload"]["status"] for e in conn.envelopes if e["type"] == "status" and e["sessionId"] == sid]


def start_session(conn, sid):
    conn.send_envelope("session_start", sid, {"installationId": "inst-1", "iceServers": []})
    assert conn.next_envelope("status", timeout=30)["payload"] == {"status": "host_connected"}
    assert conn.next_envelope("status", timeout=30)["payload"] == {"status": "game_launched"}


def webrtc_until_input(conn, sid, events):
    player = Player(conn, sid)
    player.connect()
    assert conn.next_envelope("answer", timeout=ANSWER_WAIT)["sessionId"] == sid
    player.wait_for(lambda: statuses(conn, sid)[-2:] == ["player_connected", "active"], "the player connected")
    player.wait_channel_open()
    player.send_input(KEY)
    wait_event(events, "key_press")
    return player


def test_relay_start_during_webrtc_tears_webrtc_down_first(agent, relay_service, display):
    game, events = install_game(agent, display)
    agent.point_at(relay_service, installations={
        "inst-1": {"executable": game, "title": "Fake Game", "launch_args": ["--events", str(events)]}})
    process = agent.start("serve")
    conn = relay_service.next_connection(timeout=20)
    start_session(conn, "w1")
    player = webrtc_until_input(conn, "w1", events)
    try:
        media = [c for c in agent.ffmpeg_calls() if c["kind"] in ("video", "audio")]
        assert sorted(c["kind"] for c in media) == ["audio", "video"]
        conn.send_envelope("relay_start", "w1")
        relay_service.next_request("relay", timeout=15)
        # The WebRTC side is closed (its two FFmpeg children killed) before the relay's socket
        # opens; their last exit may still be under way.
        deadline = time.monotonic() + 5
        while any(alive(c["pid"]) for c in media) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(alive(c["pid"]) for c in media)
        relay = relay_service.next_relay()
        relay.wait_binary(2, timeout=20)
        # A second relay_start, a new offer and candidates are not acted on while the relay runs.
        ice_lines = sum("remote ICE" in line for line in process.lines())
        conn.send_envelope("relay_start", "w1")
        conn.send_envelope("offer", "w1", {"sdp": "v=0"})
        conn.send_envelope("ice", "w1", {"candidate": "candidate:1 1 udp 1 127.0.0.9 40000 typ host",
                                         "sdpMid": "0", "sdpMLineIndex": 0})
        relay.send_json(STOP)
        assert conn.next_envelope("stop", timeout=15)["payload"] == {"reason": "completed"}
    finally:
        player.close()
    assert len(relay_service.relays) == 1
    assert [e["type"] for e in conn.envelopes].count("answer") == 1
    assert statuses(conn, "w1") == ["host_connected", "game_launched", "player_connected", "active",
                                    "player_connected", "active"]
    assert sum("remote ICE" in line for line in process.lines()) == ice_lines
    conn.send_envelope("stop_hosting")
    assert process.wait(20) == 0


def test_whole_walk_from_pairing_to_ctrl_c(agent, relay_service, display):
    game, events = install_game(agent, display)
    relay_service.queue("installations", Answer(json={"installation": {"id": "inst-1"}}))
    assert agent.run(*agent.connect_args(relay_service)).returncode == 0
    r = agent.run("add-game", "--game-id", "g1", "--exe", str(game), "--title", "Fake Game",
                  "--launch-arg", "--events", "--launch-arg", str(events))
    assert r.returncode == 0, r.stderr
    process = agent.start("serve")
    conn = relay_service.next_connection(timeout=20)
    start_session(conn, "e2e")
    player = webrtc_until_input(conn, "e2e", events)
    try:
        conn.send_envelope("relay_start", "e2e")
        relay = relay_service.next_relay(timeout=15)
        assert relay.request.query == "sessionId=e2e"
        relay.wait_binary(3, timeout=20)
        relay.send_json({"type": "input", "payload": {"type": "key", "code": "KeyB", "down": True}})
        wait_event(events, "key_press b")
    finally:
        player.close()
    conn.send_envelope("stop", "e2e")
    assert conn.next_envelope("stop", timeout=15)["payload"] == {"reason": "completed"}
    process.wait_line("Session e2e ended (completed)", stream="stdout", timeout=15)
    assert relay_service.next_request("session_end").params == {"session_id": "e2e"}
    runs = [c["kind"] for c in agent.ffmpeg_calls() if c["kind"] not in ("filters", "nvenc")]
    assert sorted(runs[:2]) == ["audio", "video"] and runs[2:] == ["relay"]
    deadline = time.monotonic() + 5
    while any(alive(c["pid"]) for c in agent.ffmpeg_calls()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(c["pid"]) for c in agent.ffmpeg_calls())
    kinds = boxes(relay.binary)
    assert kinds[:2] == ["ftyp", "moov"] and "moof" in kinds

    # Ctrl+C while the connection waits: serve marks hosting disabled and ends.
    relay_service.next_request("heartbeat", timeout=10)
    # Ctrl+C goes out once the agent sleeps in the connection's wait again after the heartbeat,
    # not after a fixed time.
    process.wait_idle()
    process.interrupt()
    assert process.wait(20) == 0
    bodies = [json.loads(r.body) for r in relay_service.requests("machine")]
    assert [b["hostingEnabled"] for b in bodies if "hostingEnabled" in b] == [True, False]
