"""serve against the fake service: enabling, the signalling connection, its heartbeat and ends."""
import json
import signal
import time

import pytest
from fake_service import Answer
from conftest import SANITIZED, WINE, GatedPlugin, alive, linux_only

ENABLED = "Hosting enabled. Press Ctrl+C or use STOP HOSTING in the dashboard."
INTERRUPTED = "Host connection interrupted; checking availability before reconnecting"
DOCTOR_DONE = "Window-scoped Windows Graphics Capture: ready"


def make_game(agent, name="game.exe"):
    path = agent.home / "games" / name
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(b"MZ")
    return path


def serve(agent, service, **point):
    agent.use_fakes()
    point.setdefault("installations", {"inst-1": {"executable": make_game(agent), "title": "Space Game"}})
    agent.point_at(service, **point)
    p = agent.start("serve")
    # The start-up checks run the fake programs, which are slow on a loaded machine, so the
    # tests' time-outs count from the end of those checks.
    p.wait_line(DOCTOR_DONE, stream="stdout", timeout=30)
    return p


def interrupt_in_wait(p):
    """Ctrl+C is caught only while serve waits: called after the line or request that comes
    right before a wait, this sends Ctrl+C once the agent sleeps in that wait."""
    p.wait_idle()
    p.interrupt()


def hosting_flags(service):
    return [json.loads(r.body)["hostingEnabled"] for r in service.requests("machine")]


def test_start_checks(agent, service):
    agent.use_fakes()
    agent.point_at(service)
    r = agent.run("serve")
    assert r.returncode == 1
    assert r.stderr == b"Error: No approved local game. Use `add-game` before serving.\n"
    assert r.stdout == b"" and service.requests() == []

    game_a, game_b = make_game(agent, "a.exe"), make_game(agent, "b.exe")
    agent.point_at(service, installations={"b": {"executable": game_b}, "a": {"executable": game_a}})
    game_a.unlink()
    game_b.unlink()
    r = agent.run("serve")
    assert r.returncode == 1
    assert r.stderr.decode().startswith(
        f"Error: Installation a is missing\n\nCaused by:\n    0: Game EXE not found: {agent.canonical(game_a)}")
    assert r.stdout == b"" and service.requests() == []


def test_enable_connect_heartbeat_and_stop_hosting(agent, service):
    p = serve(agent, service, machine_id="a b&c")
    service.machine_id = "a b&c"
    p.wait_line(ENABLED, stream="stdout")
    conn = service.next_connection()
    assert conn.request.query == "machineId=a+b%26c"
    assert conn.request.path == "/ws/host"
    assert conn.request.authorization == b"Bearer test-token"
    first = service.next_request("heartbeat")
    assert json.loads(first.body) == {"sessionId": None}
    assert first.time - conn.request.time < 2.0, "the first heartbeat is sent at once"
    second = service.next_request("heartbeat", timeout=8)
    assert 4.0 < second.time - first.time < 6.5

    conn.send_envelope("stop_hosting")
    assert p.wait(timeout=10) == 0
    assert hosting_flags(service) == [True, False]
    assert p.stdout.decode().splitlines()[-1] == ENABLED


def test_retry_delays_and_fatal_answers(agent, service):
    service.queue("machine", Answer(503, json={}), Answer(429, json={}), Answer(404, json={}))
    p = serve(agent, service)
    p.wait_line("Could not enable hosting yet: HTTP status server error (503 Service Unavailable)", timeout=5)
    p.wait_line("Could not enable hosting yet: HTTP status client error (429 Too Many Requests)", timeout=5)
    assert p.wait(timeout=10) == 1
    times = [r.time for r in service.requests("machine")]
    assert len(times) == 3
    assert 1.8 < times[1] - times[0] < 3.0
    assert 3.8 < times[2] - times[1] < 5.0
    assert p.stderr.decode().endswith(f"Error: HTTP status client error (404 Not Found) for url "
                                      f"({service.url}/host/machines/machine-1)\n")
    assert hosting_flags(service) == [True, True, True], "no disable request after a fatal answer"


def test_ctrl_c_during_an_enable_retry(agent, service):
    service.set_default("machine", Answer(503, json={}))
    p = serve(agent, service)
    p.wait_line("Could not enable hosting yet:")
    interrupt_in_wait(p)
    assert p.wait(timeout=5) == 0
    # On a slow machine the Ctrl+C may arrive in a later retry wait: whichever wait takes it,
    # only enable requests went out.
    flags = hosting_flags(service)
    assert flags and all(flags), flags


def test_ctrl_c_while_connected(agent, service):
    p = serve(agent, service)
    service.next_connection()
    service.next_request("heartbeat")
    interrupt_in_wait(p)
    assert p.wait(timeout=10) == 0
    assert hosting_flags(service) == [True, False]


@linux_only("the Windows program takes its plugins from its own folder alone")
def test_ctrl_c_during_the_webrtc_stacks_first_start(agent, service, tmp_path):
    gated = GatedPlugin(agent, tmp_path / "gstreamer")
    p = serve(agent, service)
    p.wait_line(ENABLED, stream="stdout")
    scanner = gated.wait_loading()
    service.next_connection()
    service.next_request("heartbeat")
    interrupt_in_wait(p)
    assert p.wait(timeout=8 if SANITIZED else 3) == 0
    assert hosting_flags(service) == [True, False]
    # GStreamer's plugin scanner ends by itself once the agent has.
    deadline = time.monotonic() + 10
    while alive(scanner) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(scanner)


def test_ctrl_c_as_the_service_closes_always_ends_serve(agent, service):
    # The Ctrl+C arrives while the wait loop handles the close, or just after it: it is honoured
    # by that loop iteration, kept for the retry wait, or ends the process; serve never goes on.
    for attempt in range(12):
        p = serve(agent, service)
        conn = service.next_connection()
        service.next_request("heartbeat")
        p.wait_idle()
        conn.drop()
        if attempt % 3:
            time.sleep(0.0005 * attempt)
        p.interrupt()
        # Windows ends a process on an unhandled Ctrl+C with STATUS_CONTROL_C_EXIT (0xC000013A);
        # Wine reports its low byte.
        assert p.wait(timeout=8) in ((0, 0x3A) if WINE else (0, -signal.SIGINT)), f"attempt {attempt}"
    assert len(service.connections) == 12, "no connection was opened again"


def test_interruptions_check_availability_and_reconnect(agent, service):
    p = serve(agent, service)
    first = service.next_connection()
    first.drop()
    p.wait_line(INTERRUPTED)
    second = service.next_connection(timeout=6)
    checks = service.requests("agent_status")
    assert len(checks) == 1
    assert 1.8 < second.request.time - checks[0].time < 3.0

    # Three failed heartbeats in a row interrupt the connection; the dashboard has turned
    # hosting off meanwhile.
    service.set_default("agent_status", Answer(json={"hostingEnabled": False}))
    service.set_default("heartbeat", Answer(500, json={}))
    for n in (1, 2, 3):
        p.wait_line(f"Heartbeat failed ({n}/3): HTTP status server error (500 Internal Server Error)", timeout=12)
    p.wait_line(INTERRUPTED, timeout=5)
    p.wait_line("Hosting was disabled in the dashboard.", stream="stdout", timeout=10)
    assert p.wait(timeout=10) == 0
    assert hosting_flags(service) == [True, False]


def test_signalling_moved(agent, service):
    service.queue("heartbeat", Answer(json={"signalingConnected": False}), Answer(json={"signalingConnected": True}),
                  Answer(json={"signalingConnected": False}), Answer(json={"signalingConnected": False}))
    p = serve(agent, service)
    conn = service.next_connection()
    p.wait_line("Signaling moved to another server instance; reconnecting", timeout=25)
    assert len(service.requests("heartbeat")) == 4
    assert conn.wait_ended() in ("dropped", "eof", "agent_closed", "error")
    p.interrupt()


def test_lenient_heartbeat_answers_and_failures(agent, service):
    service.queue("heartbeat", Answer(json={}), Answer(json=None), Answer(json=[1]), Answer(204, body=b""),
                  Answer(body=b"<html>"))
    p = serve(agent, service)
    p.wait_line("Heartbeat failed (1/3): error decoding response body: EOF while parsing a value at line 1 column 0",
                timeout=25)
    p.wait_line("Heartbeat failed (2/3): error decoding response body: expected value at line 1 column 1", timeout=8)
    assert "Heartbeat failed (3/3)" not in p.lines_text("stderr")
    interrupt_in_wait(p)
    assert p.wait(timeout=10) == 0


def test_messages_the_connection_answers(agent, service):
    p = serve(agent, service)
    conn = service.next_connection()
    conn.send_text("hello")
    p.wait_line("Invalid signalling message: expected value at line 1 column 1")
    conn.send_binary(b"\x00\x01")
    conn.ping(b"x")
    conn.send_envelope("session_start", payload={"installationId": "inst-1"})
    conn.send_envelope("session_start", "s1", {"installationId": 5})
    assert conn.next_envelope() == {"type": "stop", "sessionId": "s1", "payload": {"reason": "host_fault"}}
    conn.send_envelope("session_start", "s2", {"installationId": "nope"})
    p.wait_line("Rejecting unknown installation nope")
    assert conn.next_envelope() == {"type": "stop", "sessionId": "s2", "payload": {"reason": "host_fault"}}
    for ignored in ("offer", "ice", "stop", "relay_start"):
        conn.send_envelope(ignored, "s2", {})
    conn.send_envelope("session_start", "s3", {"installationId": "inst-1"})
    assert conn.next_envelope() == {"type": "status", "sessionId": "s3", "payload": {"status": "host_connected"}}
    assert conn.next_envelope() == {"type": "stop", "sessionId": "s3", "payload": {"reason": "host_fault"}}
    p.wait_line("Game launch failed: ")
    end = service.next_request("session_end")
    assert (end.path, end.body) == ("/sessions/s3/end", b'{"reason":"host_fault"}')
    assert "Session s3 ended" not in p.lines_text("stdout")
    assert all(m.kind != "text" or m.envelope["sessionId"] in ("s1", "s2", "s3") for m in conn.messages)
    assert len(conn.envelopes) == 4
    conn.send_envelope("stop_hosting")
    assert p.wait(timeout=10) == 0


def test_connection_not_opened(agent, service):
    # A refusal names its status, a failure its step, so a revoked token does not look like an outage.
    service.set_default("ws", Answer(401, json={}))
    p = serve(agent, service)
    p.wait_line("Host connection failed: Could not connect host signalling: "
                "WebSocket handshake refused with HTTP status 401 (Unauthorized)", timeout=10)
    service.wait_requests("agent_status")
    interrupt_in_wait(p)
    assert p.wait(timeout=10) == 0


def test_token_with_a_line_feed_never_leaves_the_agent(agent, service):
    # Not a status answer, so serve keeps retrying; nothing reaches the network.
    p = serve(agent, service, token="a\nb")
    p.wait_line("Could not enable hosting yet: builder error: failed to parse header value")
    interrupt_in_wait(p)
    assert p.wait(timeout=10) == 0
    assert service.requests() == []


def test_bad_frames_take_their_paths(agent, service):
    p = serve(agent, service)
    conn = service.next_connection()
    conn.send_text('{"type":"stop","x":' + "[" * 5000 + "]" * 5000 + "}")
    p.wait_line(lambda line: line.startswith("Invalid signalling message: recursion limit exceeded at line 1 column "))
    conn.send_text('{"type":"stop","type":"stop"}')
    p.wait_line("Invalid signalling message: duplicate field `type` at line 1 column 21")
    conn.send_binary(b"\xff" * 100000)
    conn.pong(b"unasked")
    conn.send_envelope("no_such_type", "s")
    # A frame larger than the client takes ends the connection like a read error; the agent
    # may hang up before the frame is all sent.
    try:
        conn.send_text(json.dumps({"type": "x", "payload": "y" * (2 << 20)}))
    except OSError:
        pass
    p.wait_line(INTERRUPTED)
    second = service.next_connection(timeout=6)
    # The agent must be reading frames before the socket is dropped: a reset before it has read
    # the handshake's answer is a failed connect, not an interrupted connection.
    second.send_text('{"type":"stop","type":"stop"}')
    p.wait_line("Invalid signalling message: duplicate field `type` at line 1 column 21")
    # A socket that closes in the middle of a frame.
    second.send_raw_frame(0x1, b'{"type":', fin=False)
    second.drop()
    p.wait_line(INTERRUPTED)
    third = service.next_connection(timeout=8)
    third.send_envelope("stop_hosting")
    assert p.wait(timeout=10) == 0
    assert "Session" not in p.lines_text("stdout")


def test_overdue_heartbeats_fire_back_to_back_on_one_pooled_connection(agent, service):
    service.queue("heartbeat", Answer(json={}), Answer(json={}, delay=11.5))
    p = serve(agent, service)
    beats = service.wait_requests("heartbeat", count=5, timeout=35)
    gaps = [b.time - a.time for a, b in zip(beats, beats[1:])]
    assert 4.0 < gaps[0] < 6.5
    # The slow answer held the loop past the ticks at 10 and 15 s; both fire when it ends.
    assert gaps[1] > 11.0 and gaps[2] < 1.0
    assert 2.5 < gaps[3] < 4.5, "the schedule is not shifted"
    assert len({b.peer for b in beats[2:]}) == 1, "the heartbeat reuses the pooled connection"
    interrupt_in_wait(p)
    assert p.wait(timeout=10) == 0


def test_availability_answers(agent, service):
    service.queue("agent_status", Answer(json={"hostingEnabled": "false"}), Answer(403, json={}))
    p = serve(agent, service)
    service.next_connection().drop()
    p.wait_line("Could not check host availability yet: API did not return the host availability state")
    service.next_connection(timeout=6).drop()
    assert p.wait(timeout=10) == 1
    assert p.stderr.decode().endswith(f"Error: HTTP status client error (403 Forbidden) for url "
                                      f"({service.url}/host/machines/machine-1/agent-status)\n")
    assert hosting_flags(service) == [True]
