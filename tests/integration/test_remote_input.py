"""The input thread on an X display of its own: player messages reach the fake game's window as
keys and pointer events while it holds the focus, and key and button presses are dropped while another
window keeps it, with the pause reported once and the releases still sent."""
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILT_FIXTURES, FAKE_GAME
from private_network import end_process

DRIVER = BUILT_FIXTURES / "input_driver"

pytestmark = pytest.mark.skipif(
    shutil.which("Xvfb") is None or not FAKE_GAME.exists() or not DRIVER.exists(),
    reason="needs Xvfb and the built fixtures",
)

PAUSED = "Remote input paused: foreground PID {}, game PID {}"
RESUMED = "Remote input resumed: game window is foreground"
FALLBACK = "ViGEmBus unavailable; gamepad controls use limited keyboard fallback"


def wait_until(condition, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Programs:
    def __init__(self, display, tmp_path):
        self.env = dict(os.environ, DISPLAY=display)
        self.tmp = tmp_path
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, env=self.env, **kwargs)
        self.started.append(process)
        return process

    def game(self):
        events, ready = self.tmp / "game-events", self.tmp / "game-ready"
        self.start([str(FAKE_GAME), "--size", "640x480", "--events", str(events), "--ready", str(ready)])
        text = wait_until(lambda: ready.exists() and ready.read_text().strip(), what="the game window")
        window, pid = text.split()
        return Log(events), int(window), int(pid)

    def driver(self, pid, window):
        stderr = self.tmp / "driver-stderr"
        process = self.start(
            [str(DRIVER), "run", str(pid), str(window)],
            stdin=subprocess.PIPE,
            stderr=stderr.open("wb"),
            text=True,
        )
        return Driver(process, stderr)

    def focus_keeper(self):
        events = self.tmp / "keeper-events"
        process = self.start([str(DRIVER), "keep-focus", str(events)], stdout=subprocess.PIPE, text=True)
        window, pid = process.stdout.readline().split()
        return process, Log(events), int(pid)

    def stop_all(self):
        for process in reversed(self.started):
            end_process(process, 10)


class Log:
    def __init__(self, path):
        self.path = path

    def lines(self):
        return self.path.read_text().splitlines() if self.path.exists() else []

    def wait_for(self, line):
        wait_until(lambda: line in self.lines(), what=repr(line))


class Driver:
    def __init__(self, process, stderr):
        self.process = process
        self.stderr_path = stderr

    def send(self, *messages):
        for message in messages:
            self.process.stdin.write((message if isinstance(message, str) else json.dumps(message)) + "\n")
        self.process.stdin.flush()

    def finish(self):
        self.process.stdin.close()
        assert self.process.wait(10) == 0

    def stderr(self):
        return self.stderr_path.read_text().splitlines()


@pytest.fixture
def programs(xdisplay, tmp_path):
    programs = Programs(xdisplay, tmp_path)
    yield programs
    programs.stop_all()


def key(code, down):
    return {"type": "key", "code": code, "down": down}


def test_events_reach_the_game_window_in_order(programs):
    log, window, pid = programs.game()
    driver = programs.driver(pid, window)
    driver.send(
        key("KeyW", True),
        key("KeyW", False),
        ["key", "ArrowLeft", True],
        key("ArrowLeft", False),
        key("ShiftRight", True),
        key("Digit7", True),
        key("Digit7", False),
        key("ShiftRight", False),
        key("AltLeft", True),  # not injected
        {"type": "mouse", "dx": 0, "dy": 0, "x": 1, "y": 0},
        {"type": "mouse", "dx": 0, "dy": 0, "x": 0.5, "y": 0.5},
        {"type": "mouse", "dx": -10.5, "dy": 5, "buttons": 1},
        {"type": "mouse", "dx": 0, "dy": 0, "buttons": 2},
        {"type": "mouse", "dx": 0, "dy": 0, "buttons": 0},
        '{"type":"key","code":"KeyQ","down":true,"code":"KeyE"}',  # refused by the reader
        '{"type":"mouse","dx":1e400,"dy":0}',
        key("KeyZ", True),
    )
    log.wait_for("key_press z")
    driver.finish()
    log.wait_for("key_release z")  # released when the thread ends
    events = [line for line in log.lines() if not line.startswith("motion") or line in (
        "motion 639 0", "motion 320 240", "motion 309 245")]
    assert events == [
        "key_press w",
        "key_release w",
        "key_press Left",
        "key_release Left",
        "key_press Shift_L",
        "key_press 7",
        "key_release 7",
        "key_release Shift_L",
        "motion 639 0",
        "motion 320 240",
        "motion 309 245",
        "button_press 1 309 245",
        "button_release 1 309 245",
        "button_press 3 309 245",
        "button_release 3 309 245",
        "key_press z",
        "key_release z",
    ]
    assert driver.stderr() == [FALLBACK]


def test_another_window_keeps_the_foreground(programs):
    log, window, pid = programs.game()
    driver = programs.driver(pid, window)
    driver.send(key("KeyW", True), {"type": "mouse", "dx": 0, "dy": 0, "buttons": 1, "x": 0.5, "y": 0.5})
    log.wait_for("button_press 1 320 240")

    keeper, keeper_log, keeper_pid = programs.focus_keeper()
    # The input thread's next loop iteration releases what was held, although the game no longer
    # has the focus.
    keeper_log.wait_for("key_release w")
    log.wait_for("button_release 1 320 240")
    driver.send(key("KeyA", True), key("KeyS", True), {"type": "mouse", "dx": 0, "dy": 0, "buttons": 2})
    wait_until(lambda: driver.stderr().count(PAUSED.format(keeper_pid, pid)) == 1, what="the paused line")
    driver.send("#sleep 200", key("KeyD", True))
    time.sleep(0.6)
    assert not any(line.startswith("key_press") and line.split()[1] in "asd" for line in log.lines())
    assert not any(line.split()[:2] in (["key_press", "a"], ["key_press", "s"]) for line in keeper_log.lines())
    assert not any(line.startswith("button_press 3") for line in log.lines())

    # The other window closes: the game is brought back within a second and input flows again.
    keeper.terminate()
    keeper.wait(10)
    driver.send("#sleep 1500", key("KeyE", True))
    log.wait_for("key_press e")
    driver.finish()
    stderr = driver.stderr()
    assert stderr == [FALLBACK, PAUSED.format(keeper_pid, pid), RESUMED]
    log.wait_for("key_release e")


def test_every_injected_key_arrives_as_its_key(programs):
    keys = {"Tab": "Tab", "Enter": "Return", "ShiftLeft": "Shift_L", "ControlLeft": "Control_L",
            "ControlRight": "Control_L", "Escape": "Escape", "Space": "space", "ArrowUp": "Up",
            "ArrowDown": "Down", "ArrowRight": "Right", "Digit0": "0", "Digit9": "9", "KeyA": "a", "KeyQ": "q"}
    log, window, pid = programs.game()
    driver = programs.driver(pid, window)
    for code in keys:
        driver.send(key(code, True), key(code, False))
    driver.send(key("KeyZ", True))
    log.wait_for("key_press z")
    driver.finish()
    expected = [f"{kind} {sym}" for sym in keys.values() for kind in ("key_press", "key_release")]
    assert [line for line in log.lines() if line.startswith("key_")][: len(expected)] == expected
