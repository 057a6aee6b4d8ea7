"""A whole play session over WebRTC: the agent serves, launches the fake game under an X server,
answers an aiortc player's offer and streams to it, and the player's input reaches the game.
Everything runs in a network namespace of the test's own."""
import json
import shutil
import socket
import time
from pathlib import Path

import pytest

from conftest import (ANSWER_WAIT, BINARY, FAKE_GAME, SANITIZED, WINE, GatedPlugin, alive, linux_only,
                      program_with_audio, use_own_plugins)
from fake_service import Answer, FakeService
from private_network import PrivateNetwork, display, network  # noqa: F401 (fixtures)
from webrtc_player import Player

_unavailable = PrivateNetwork.why_unavailable()
pytestmark = pytest.mark.skipif(_unavailable is not None, reason=_unavailable or "")


@pytest.fixture
def rtc_service(network):
    service = FakeService(name="rtc-service").start()
    try:
        yield service
    finally:
        service.stop()


class Session:
    """serve with the fake game as the one installation, and a session started on it."""

    def __init__(self, agent, service, display, program=None):
        self.agent = agent
        self.service = service
        self.events = agent.home / "game-events.log"
        # What the game was started with (Linux fake game only).
        self.game_record = agent.home / "game-record.json"
        game = agent.home / "games" / "game.exe"
        game.parent.mkdir(exist_ok=True)
        shutil.copy(FAKE_GAME, game)
        agent.use_fakes().use_audio_stand_in()
        if display:
            agent.env["DISPLAY"] = display
        agent.point_at(service, installations={
            "inst-1": {"executable": game, "title": "Fake Game", "launch_args": [
                "--events", agent.arg(self.events), *([] if WINE else ["--record", str(self.game_record)])]}})
        # A session ends when a heartbeat answer says none is active.
        service.set_default("heartbeat", Answer(json={"signalingConnected": True, "sessionActive": True}))
        self.process = agent.start("serve", program=program)
        self.conn = service.next_connection(timeout=20)
        self.count = 0

    def start(self, session_id: str, ice_servers: list = ()) -> None:
        self.conn.send_envelope("session_start", session_id,
                                {"installationId": "inst-1", "iceServers": list(ice_servers)})
        self.next_status(session_id, "host_connected")
        self.next_status(session_id, "game_launched", timeout=30)

    def next_status(self, session_id: str, status: str, timeout: float = 10.0) -> None:
        e = self.conn.next_envelope("status", timeout=timeout)
        assert e == {"type": "status", "sessionId": session_id, "payload": {"status": status}}

    def player(self, session_id: str) -> Player:
        return Player(self.conn, session_id)

    def stop_hosting(self) -> None:
        self.conn.send_envelope("stop_hosting")
        assert self.process.wait(timeout=20) == 0, self.process.lines_text("stderr")[-3000:]


@pytest.fixture
def session(agent, rtc_service, display):
    s = Session(agent, rtc_service, display)
    yield s


def game_events(session) -> list[str]:
    return session.events.read_text().splitlines() if session.events.exists() else []


def test_play_session(session):
    session.start("s1")
    player = session.player("s1")
    try:
        player.connect()
        answer = session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
        assert answer["sessionId"] == "s1" and answer["payload"]["sdp"].startswith("v=0")
        session.next_status("s1", "player_connected", timeout=15)
        session.next_status("s1", "active")
        # The window is prepared at 1280x720 on this screen; the command line keeps that size.
        player.wait_for(lambda: len(player.video_sizes) >= 30 and player.audio_frames >= 50, "30 frames and audio")
        assert set(player.video_sizes) == {(1280, 720)}
        assert sorted(player.track_ids) == [("audio", "game-audio"), ("video", "game-video")]
        assert abs(player.tone_frequency() - 440) < 10
        print(f"offer to answer {player.answer_at - player.offer_sent_at:.3f} s, "
              f"offer to first frame {player.first_frame_at - player.offer_sent_at:.3f} s")
        player.wait_channel_open()
        player.send_input({"type": "key", "code": "KeyA", "down": True})
        player.send_input({"type": "key", "code": "KeyA", "down": False}, binary=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any("key_release" in e for e in game_events(session)):
            time.sleep(0.1)
        assert any(e.startswith("key_press") for e in game_events(session)), game_events(session)
        player.send_input({"type": "stop"})
        assert session.conn.next_envelope("stop", timeout=15) == {
            "type": "stop", "sessionId": "s1", "payload": {"reason": "completed"}}
        session.process.wait_line("Session s1 ended (completed)", stream="stdout")
    finally:
        player.close()
    err = session.process.lines_text("stderr")
    assert "WebRTC s1: peer created with 0 ICE server entries" in err
    assert "WebRTC s1: local ICE candidate host" in err
    session.stop_hosting()


def test_offer_that_cannot_be_answered_then_a_good_one(session):
    session.start("s2")
    player = session.player("s2")
    try:
        sdp, candidates = player.make_offer()
        session.conn.send_envelope("offer", "s2", {"sdp": sdp.replace("H264", "H263")})
        assert session.conn.next_envelope(timeout=15) == {
            "type": "transport_failed", "sessionId": "s2", "payload": {"reason": "rtc_setup_failed"}}
        session.process.wait_line(
            "WebRTC/capture setup failed: Offer has no H.264 video format with packetization-mode=1")
        player.offer(sdp, candidates)
        session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
        session.next_status("s2", "player_connected", timeout=15)
    finally:
        player.close()
    session.stop_hosting()


def test_a_plugin_missing_from_the_program_folder_is_named(agent, rtc_service, display, tmp_path):
    # A program folder without the ICE plugin. For the Linux program, the WebRTC stack's plugins
    # come from a folder of the test's own that leaves that plugin out, with a registry of its own.
    program = None
    if WINE:
        folder = tmp_path / "program"
        shutil.copytree(program_with_audio().parent, folder)
        (folder / "lib" / "gstreamer-1.0" / "libgstnice.dll").unlink()
        program = ["wine", str(folder / BINARY.name)]
        plugin = "lib\\gstreamer-1.0\\libgstnice.dll"
    else:
        use_own_plugins(agent, tmp_path, leave_out=("nice",))
        plugin = "libgstnice.so"
    session = Session(agent, rtc_service, display, program=program)
    session.start("s7")
    player = session.player("s7")
    try:
        sdp, _ = player.make_offer()
        session.conn.send_envelope("offer", "s7", {"sdp": sdp})
        assert session.conn.next_envelope(timeout=ANSWER_WAIT) == {
            "type": "transport_failed", "sessionId": "s7", "payload": {"reason": "rtc_setup_failed"}}
        session.process.wait_line("WebRTC/capture setup failed: Could not make the WebRTC element nicesrc: "
                                  f"the GStreamer plugin {plugin} is missing or does not load")
    finally:
        player.close()
    session.stop_hosting()


STACK_NOT_READY = "WebRTC/capture setup failed: The WebRTC stack was not ready within 20 s"


@linux_only("the Windows program takes its plugins from its own folder alone")
def test_an_offer_during_the_stacks_first_start_fails_in_time_and_the_next_is_answered(
        agent, rtc_service, display, tmp_path):
    gated = GatedPlugin(agent, tmp_path / "gstreamer")
    session = Session(agent, rtc_service, display)
    scanner = gated.wait_loading()
    # The game starts while GStreamer's plugin scanner runs, whose pipes GLib makes inheritable.
    session.start("s8")
    game = json.loads(session.game_record.read_text())
    assert game["fds"] == [], "the game holds descriptors of the agent's"
    player = session.player("s8")
    try:
        sdp, candidates = player.make_offer()
        sent = time.monotonic()
        session.conn.send_envelope("offer", "s8", {"sdp": sdp})
        assert session.conn.next_envelope(timeout=45) == {
            "type": "transport_failed", "sessionId": "s8", "payload": {"reason": "rtc_setup_failed"}}
        waited = time.monotonic() - sent
        session.process.wait_line(STACK_NOT_READY)
        assert waited >= 19.5, f"the set-up gave up after {waited:.1f} s"
        # The first start still ran when the set-up gave up.
        assert alive(scanner)
        gated.open()
        player.offer(sdp, candidates)
        session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
        session.next_status("s8", "player_connected", timeout=15)
    finally:
        player.close()
    media = [call for call in agent.ffmpeg_calls() if call["kind"] in ("video", "audio")]
    assert sorted(call["kind"] for call in media) == ["audio", "video"]
    for call in media:
        assert call["fds"] == [], f"the {call['kind']} FFmpeg holds descriptors of the agent's"
    session.stop_hosting()


def test_player_vanishing_is_reported_as_peer_failed(session):
    session.start("s3")
    player = session.player("s3")
    player.connect()
    session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
    session.next_status("s3", "player_connected", timeout=15)
    player.vanish()
    failed = session.conn.next_envelope("transport_failed", timeout=60)
    assert failed == {"type": "transport_failed", "sessionId": "s3", "payload": {"reason": "peer_failed"}}
    session.process.wait_line("WebRTC s3: peer state Failed")
    session.conn.send_envelope("stop", "s3")
    session.process.wait_line("Session s3 ended (completed)", stream="stdout")
    session.stop_hosting()


def test_a_player_that_stalls_for_22_s_gets_its_video_back(session):
    session.start("s6")
    player = session.player("s6")
    try:
        player.connect()
        session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
        session.next_status("s6", "player_connected", timeout=15)
        session.next_status("s6", "active")
        player.wait_channel_open()
        player.wait_for(lambda: len(player.video_sizes) >= 10, "10 frames")
        # The last thing the player sends before it stops sending.
        player.send_input({"type": "mouse", "dx": 0, "dy": 0, "buttons": 0})
        time.sleep(0.2)
        player.stall(22)
        session.process.wait_line("WebRTC s6: peer state Disconnected", timeout=20)
        session.process.wait_line("WebRTC s6: peer state Connected", timeout=40)
        session.next_status("s6", "player_connected", timeout=15)
        session.next_status("s6", "active")
        frames = len(player.video_sizes)
        player.wait_for(lambda: len(player.video_sizes) >= frames + 30, "30 frames after the stall")
        player.send_input({"type": "stop"})
        assert session.conn.next_envelope("stop", timeout=15)["payload"] == {"reason": "completed"}
    finally:
        player.close()
    assert not [e for e in session.conn.envelopes if e["type"] == "transport_failed"]
    assert "WebRTC s6: peer state Failed" not in session.process.lines_text("stderr")
    session.stop_hosting()


@linux_only("it puts a resolver configuration of its own under the Linux program")
def test_a_resolver_that_never_answers_holds_the_set_up_3_s_at_most(agent, rtc_service, display, tmp_path):
    # A name server of the private network that reads every question and answers none, and an
    # agent whose resolver asks it and would wait 30 s for each name.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    silent.settimeout(5)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    program = ["unshare", "--mount", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"',
               "sh", str(resolv), str(BINARY)]
    try:
        session = Session(agent, rtc_service, display, program=program)
        url = "turn:slow-name.tesvan.test:3478?transport=udp"
        session.start("s9", [{"urls": [url], "username": "u", "credential": "c"}])
        player = session.player("s9")
        try:
            player.connect()
            session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
            session.next_status("s9", "player_connected", timeout=15)
            line = session.process.wait_line(f"WebRTC s9: ICE server {url} left out: ")
            assert line.endswith("Could not resolve slow-name.tesvan.test: no answer within 3 s"), line
            assert silent.recv(512), "the agent asked the silent name server"
        finally:
            player.close()
        session.stop_hosting()
    finally:
        silent.close()


def test_candidates_before_the_offer_are_queued_up_to_64(session):
    session.start("s4")
    player = session.player("s4")
    early = [{"candidate": f"candidate:{n} 1 udp 1 127.0.0.9 {40000 + n} typ srflx raddr 0.0.0.0 rport 9",
              "sdpMid": "0", "sdpMLineIndex": 0} for n in range(70)]
    try:
        player.connect(extra_candidates=early)
        session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
        session.next_status("s4", "player_connected", timeout=15)
        # Later candidates of every kind: applied at once, or rejected with a line.
        for payload in ({"candidate": "x" * 8001}, {"candidate": None},
                        {"candidate": "candidate:1 1 udp", "sdpMid": 7, "sdpMLineIndex": -1}):
            session.conn.send_envelope("ice", "s4", payload)
        session.process.wait_line("WebRTC s4: remote ICE rejected: ICE candidate too large")
        session.process.wait_line("WebRTC s4: remote ICE rejected: ICE candidate missing")
        session.process.wait_line("WebRTC s4: remote ICE rejected: Failed to add remote ICE candidate: ")
    finally:
        player.close()
    accepted = [line for line in session.process.lines() if line == "WebRTC: remote ICE candidate srflx accepted"]
    assert len(accepted) == 64
    session.stop_hosting()


def test_data_channel_abuse_is_dropped(session):
    session.start("s5")
    player = session.player("s5")
    try:
        player.connect()
        session.next_status("s5", "player_connected", timeout=15)
        player.wait_channel_open()
        other = player.open_channel("Input")
        player.send_input("x" * 2049)
        player.send_input('{"type":"stop"}' + " " * 2040)  # 2055 bytes: ignored
        for _ in range(2000):
            player.send_input({"type": "mouse", "dx": 1, "dy": 1, "buttons": 0})
        player.send_input("{not json")
        # What found the input queue full was dropped; once the queue has drained (slowly on a busy
        # machine), input flows again.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(e.startswith("key_press") for e in game_events(session)):
            player.send_input({"type": "key", "code": "KeyB", "down": True})
            time.sleep(1.0)
        assert any(e.startswith("key_press") for e in game_events(session))
        player.wait_for(lambda: other.readyState == "closed", "the other channel closed")
        assert all(e["type"] != "stop" for e in session.conn.envelopes)
        player.send_input({"type": "stop"})
        session.conn.next_envelope("stop", timeout=15)
    finally:
        player.close()
    session.stop_hosting()


def process_figures(pid: int) -> tuple[int, int, int]:
    """Threads, open descriptors and resident memory in KiB."""
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(status["Threads"]), len(list(Path(f"/proc/{pid}/fd").iterdir())), int(status["VmRSS"].split()[0])


def settled_figures(pid: int) -> tuple[int, int, int]:
    # Threads of a closed peer end a moment after the session does.
    time.sleep(1.0)
    return process_figures(pid)


def test_twenty_sessions_leave_nothing_behind(session):
    figures = []
    for n in range(20):
        sid = f"r{n}"
        session.start(sid)
        player = session.player(sid)
        try:
            player.connect()
            session.conn.next_envelope("answer", timeout=ANSWER_WAIT)
            session.next_status(sid, "player_connected", timeout=15)
            session.next_status(sid, "active")
            player.wait_channel_open()
            player.send_input({"type": "stop"})
            assert session.conn.next_envelope("stop", timeout=15)["sessionId"] == sid
            session.process.wait_line(f"Session {sid} ended (completed)", stream="stdout")
        finally:
            player.close()
        figures.append(settled_figures(session.process.pid))
    print("threads, descriptors, resident KiB after each session:", figures)
    first, last = figures[0], figures[-1]
    assert last[0] == first[0] and last[1] == first[1], figures
    if not SANITIZED:
        # The sanitizer's quarantine keeps freed memory: resident memory says nothing there.
        assert last[2] - first[2] < 16 * 1024, figures
    session.stop_hosting()
