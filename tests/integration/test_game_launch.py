"""serve with the real game launch: the fake X11 game on a private Xvfb, against the fake service."""
import json
import os
import shutil
import time

import pytest
from conftest import FAKE_GAME, FAKE_GAME_CLIENT, alive, linux_only
from fake_service import Answer

pytestmark = linux_only("it drives the Linux fake game on Xvfb; the Windows game control runs under Wine in "
                        "tests/win32 with a Windows test game")

# Arguments that only survive when each is quoted and unquoted exactly.
TRICKY_ARGS = ["two words", 'a "quoted" word', "trailing\\", "back\\\\slashes\\\\", ""]


def stopped(session, reason):
    return {"type": "stop", "sessionId": session, "payload": {"reason": reason}}


def status(session, value):
    return {"type": "status", "sessionId": session, "payload": {"status": value}}


def install_game(agent, name="game.exe", source=FAKE_GAME):
    # The approval check wants an .exe, so the test games are copies under such names.
    path = agent.home / "games" / name
    path.parent.mkdir(exist_ok=True)
    shutil.copy(source, path)
    return path


def sessions_dir(agent):
    return agent.home / "tmp" / "tesvan-sessions"


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read_record(path, timeout=10.0):
    assert wait_for(path.exists, timeout), f"{path} never written"
    return json.loads(path.read_text())


def serve(agent, service, xdisplay, installations):
    agent.use_fakes()
    agent.env["DISPLAY"] = xdisplay
    # A session ends at a heartbeat that reports it inactive: these sessions stay active.
    service.set_default("heartbeat", Answer(json={"signalingConnected": True, "sessionActive": True}))
    agent.point_at(service, installations=installations)
    p = agent.start("serve")
    return p, service.next_connection()


def test_isolated_session_start_and_stop(agent, service, xdisplay):
    record = agent.home / "record.json"
    game = install_game(agent)
    agent.env["Mixed_Case_Name"] = "kept"
    # Left behind by an earlier run: serve removes it when it starts.
    left = sessions_dir(agent) / "earlier" / "Temp"
    left.mkdir(parents=True)
    (left / "save.dat").write_bytes(b"x")
    p, conn = serve(agent, service, xdisplay, {"inst-1": {
        "executable": game, "title": "Space Game", "launch_args": ["--record", str(record), *TRICKY_ARGS]}})
    conn.send_envelope("session_start", "s-1", {"installationId": "inst-1"})
    assert conn.next_envelope() == status("s-1", "host_connected")
    assert conn.next_envelope(timeout=40) == status("s-1", "game_launched")
    p.wait_line("Game Space Game started for session s-1", stream="stdout")
    p.wait_line("Game window prepared as a bordered 1280x720 client")

    folder = sessions_dir(agent) / "s-1"
    assert not (sessions_dir(agent) / "earlier").exists()
    seen = read_record(record)
    assert seen["argv"][1:] == ["--record", str(record), *TRICKY_ARGS]
    assert seen["cwd"] == str(game.parent)
    env = dict(e.split("=", 1) for e in seen["env"])
    assert env["USERPROFILE"] == str(folder)
    assert (env["APPDATA"], env["LOCALAPPDATA"]) == (str(folder / "Roaming"), str(folder / "Local"))
    assert env["TEMP"] == env["TMP"] == str(folder / "Temp")
    assert env["MIXED_CASE_NAME"] == "kept" and "Mixed_Case_Name" not in env
    assert all(name == name.upper() for name in env)
    assert all((folder / sub).is_dir() for sub in ("Temp", "Roaming", "Local"))
    assert alive(seen["pid"])

    conn.send_envelope("stop", "s-1")
    assert conn.next_envelope(timeout=15) == stopped("s-1", "completed")
    end = service.next_request("session_end")
    assert (end.path, end.body) == ("/sessions/s-1/end", b'{"reason":"completed"}')
    p.wait_line("Session s-1 ended (completed)", stream="stdout")
    assert wait_for(lambda: not alive(seen["pid"]), 5)
    assert not folder.exists()
    conn.send_envelope("stop_hosting")
    assert p.wait(timeout=15) == 0


def test_game_exit_ends_the_session_at_the_next_tick(agent, service, xdisplay):
    game = install_game(agent)
    p, conn = serve(agent, service, xdisplay, {"g": {"executable": game, "title": "Short",
                                                      "launch_args": ["--exit-after-ms", "2500"]}})
    conn.send_envelope("session_start", "s-2", {"installationId": "g"})
    assert conn.next_envelope(timeout=40) == status("s-2", "host_connected")
    assert conn.next_envelope(timeout=40) == status("s-2", "game_launched")
    assert conn.next_envelope(timeout=15) == stopped("s-2", "host_fault")
    p.wait_line("Session s-2 ended (host_fault)", stream="stdout")
    assert not (sessions_dir(agent) / "s-2").exists()


@pytest.mark.parametrize("args, error", [
    (["--exit-after-ms", "0"], "Game exited before opening a window"),
])
def test_failed_launch_stops_and_cleans_up(agent, service, xdisplay, args, error):
    game = install_game(agent)
    p, conn = serve(agent, service, xdisplay, {"g": {"executable": game, "launch_args": args}})
    conn.send_envelope("session_start", "s-3", {"installationId": "g"})
    assert conn.next_envelope() == status("s-3", "host_connected")
    assert conn.next_envelope(timeout=40) == stopped("s-3", "host_fault")
    p.wait_line(f"Game launch failed: {error}")
    assert service.next_request("session_end").body == b'{"reason":"host_fault"}'
    assert not (sessions_dir(agent) / "s-3").exists()
    assert "Session s-3 ended" not in p.lines_text("stdout")


def test_refusals_create_nothing(agent, service, xdisplay):
    game = install_game(agent)
    p, conn = serve(agent, service, xdisplay, {
        "plain": {"executable": game},
        "windowed": {"executable": game, "window_process": "other.exe"}})
    cases = [
        ("s-4", "windowed",
         "Game launch failed: Separate-process window matching is available only for owner-approved personal games"),
        ("a/b", "plain", "Game launch failed: Session id cannot be used as a folder name"),
        ("..", "plain", "Game launch failed: Session id cannot be used as a folder name"),
        ("a\\b", "plain", "Game launch failed: Session id cannot be used as a folder name"),
    ]
    for session, installation, line in cases:
        conn.send_envelope("session_start", session, {"installationId": installation})
        assert conn.next_envelope() == status(session, "host_connected")
        assert conn.next_envelope() == stopped(session, "host_fault")
        assert p.wait_line(lambda text: text.startswith("Game launch failed")) == line
    assert not sessions_dir(agent).exists()
    assert sorted(os.listdir(agent.home / "tmp")) == []


def test_personal_launch_through_a_launcher_hand_off(agent, service, xdisplay):
    record = agent.home / "record.json"
    launcher = install_game(agent, "launcher.exe")
    real = install_game(agent, "realgame.exe", FAKE_GAME_CLIENT)
    p, conn = serve(agent, service, xdisplay, {"h": {
        "executable": launcher, "title": "Handed Off", "window_process": "realgame.exe",
        "launch_args": ["--handoff", str(real), "--delay-ms", "1500", "--record", str(record), "two words"]}})
    conn.send_envelope("session_start", "s-5", {"installationId": "h", "personalOnly": True})
    assert conn.next_envelope() == status("s-5", "host_connected")
    assert conn.next_envelope(timeout=70) == status("s-5", "game_launched")
    p.wait_line("Game Handed Off started for session s-5", stream="stdout")
    seen = read_record(record)
    assert seen["argv"] == [str(real), "--delay-ms", "1500", "--record", str(record), "two words"]
    # The agent's own environment: no session folder.
    assert not any(e.startswith("USERPROFILE=") for e in seen["env"])
    assert not sessions_dir(agent).exists()

    conn.send_envelope("stop", "s-5")
    assert conn.next_envelope(timeout=20) == stopped("s-5", "completed")
    assert wait_for(lambda: not alive(seen["pid"]), 5)
    p.wait_line("Session s-5 ended (completed)", stream="stdout")
    conn.send_envelope("stop_hosting")
    assert p.wait(timeout=15) == 0
