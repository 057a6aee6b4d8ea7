"""scripts/demo.sh end to end: it plays one session with the program under test, reports what the
player saw, writes a picture of a decoded frame and leaves nothing behind, also when Ctrl+C
interrupts it in the middle of the session."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import av
import numpy
import pytest

from conftest import BINARY, SANITIZED, linux_only
from private_network import PrivateNetwork

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.sh"

_unavailable = PrivateNetwork.why_unavailable()
pytestmark = [pytest.mark.skipif(_unavailable is not None, reason=_unavailable or ""),
              linux_only("the demo plays the Linux build's own fake game and FFmpeg"),
              # The demo is a command for people and runs the program itself; the WebRTC tests
              # cover sessions of the sanitizer build.
              pytest.mark.skipif(SANITIZED, reason="the demo runs the program itself, not its sanitizer build")]


def demo_env(tmp_path: Path) -> dict:
    # The program under test as it is (no build), and the demo's private home under tmp_path.
    return {**os.environ, "TESVAN_BINARY": str(BINARY), "TMPDIR": str(tmp_path)}


def report(output: str) -> dict:
    lines = output.split("\n== Report\n", 1)[1].splitlines()
    return {line[:27].strip(): line[27:] for line in lines if line.strip()}


def assert_nothing_left(tmp_path: Path, output: str) -> None:
    """The demo ended every program itself (its shell found nothing to end) and removed its home."""
    assert "demo: ending what is left" not in output, output[-3000:]
    assert not list(tmp_path.glob("tesvano-demo.*"))
    # Every program the demo started has tmp_path in its environment (TMPDIR, or HOME beneath it).
    mine = []
    for process in Path("/proc").glob("[0-9]*"):
        try:
            if str(tmp_path).encode() in (process / "environ").read_bytes():
                mine.append(f"{process.name} {(process / 'comm').read_text().strip()}")
        except OSError:
            pass  # gone meanwhile
    assert mine == []


def test_demo_plays_one_session_and_shows_a_frame(tmp_path):
    png = tmp_path / "frame.png"
    r = subprocess.run([str(DEMO), "--png", str(png)], env=demo_env(tmp_path), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=400)
    output = r.stdout.decode() + r.stderr.decode()
    assert r.returncode == 0, output[-5000:]
    for line in ("$ TesvanoHost connect --api http://127.0.0.1:", "  connect | PC paired.",
                 "  add-game | Game approved locally as installation inst-1.",
                 "  serve | Hosting enabled. Press Ctrl+C or use STOP HOSTING in the dashboard.",
                 "  service <- status active", "  game  > key_press d",
                 "  serve | Session demo-session-1 ended (completed)"):
        assert line in output
    got = report(r.stdout.decode())
    assert list(got) == ["offer -> answer", "offer -> first frame", "frames decoded", "audio received",
                         "input delivered", "session end", "serve", "picture of the last frame"]
    assert re.fullmatch(r"\d+ ms", got["offer -> answer"]) and re.fullmatch(r"\d+ ms", got["offer -> first frame"])
    frames = re.fullmatch(r"(\d+) in [\d.]+ s \([\d.]+ fps\), 1280x720", got["frames decoded"])
    assert frames and int(frames.group(1)) > 0, got
    tone = re.fullmatch(r"[\d.]+ s of Opus, strongest tone (\d+) Hz", got["audio received"])
    assert tone and abs(int(tone.group(1)) - 440) < 10, got
    assert got["input delivered"] == "12 of 12 messages reached the game"
    assert got["session end"] == "completed (the service was told 'completed')"
    assert got["serve"] == "exit 0; the machine was marked unavailable"
    assert got["picture of the last frame"] == str(png.resolve())

    with av.open(str(png)) as picture:
        rgb = next(picture.decode(video=0)).to_ndarray(format="rgb24")
    assert rgb.shape == (720, 1280, 3)
    colours, counts = numpy.unique(rgb.reshape(-1, 3), axis=0, return_counts=True)
    # The demo picture: eight bands, a ball, a pointer, a click and text; a blank frame is one colour.
    assert len(colours) > 8 and counts.max() < rgb.shape[0] * rgb.shape[1] // 4, (len(colours), counts.max())
    assert_nothing_left(tmp_path, output)


def test_a_ctrl_c_whose_raise_python_drops_still_interrupts_the_demo():
    # Python drops an exception raised inside a finalizer, which the garbage collector may run in
    # the demo's main thread at any moment: a Ctrl+C handled there still ends the demo's next step.
    script = """
import signal, sys
sys.path.insert(0, sys.argv[1])
from demo_session import Interrupted, Interruptions
interruptions = Interruptions()

class Finalized:
    def __del__(self):
        signal.raise_signal(signal.SIGINT)

Finalized()
print("went on", flush=True)
try:
    interruptions.sleep(0)
except Interrupted as e:
    print(f"interrupted {e}")
"""
    r = subprocess.run([sys.executable, "-c", script, str(DEMO.parent)], capture_output=True, timeout=60)
    assert r.stdout.decode() == "went on\ninterrupted SIGINT\n", r.stderr.decode()
    assert "Exception ignored in" in r.stderr.decode()


def test_ctrl_c_in_the_middle_of_the_session_ends_everything(tmp_path):
    png = tmp_path / "frame.png"
    # A terminal starts the demo with SIGINT at its default handling. A test run started in the
    # background by a script passes SIGINT on ignored, and a shell cannot trap a signal that was
    # ignored when it started, so the demo would never see the Ctrl+C.
    demo = subprocess.Popen(["/usr/bin/env", "--default-signal=INT", str(DEMO), "--png", str(png)],
                            env=demo_env(tmp_path), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    lines: list[str] = []
    playing = threading.Event()

    def read() -> None:
        for raw in demo.stdout:
            lines.append(raw.decode("utf-8", "replace"))
            if raw.startswith(b"player: first frame decoded"):
                playing.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        assert playing.wait(240), "".join(lines)[-5000:]
        # What a terminal's Ctrl+C does: SIGINT to every process of its foreground group.
        os.killpg(demo.pid, signal.SIGINT)
        assert demo.wait(60) == 130, "".join(lines)[-5000:]
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait(10)
    reader.join(10)
    output = "".join(lines)
    assert "demo: interrupted (SIGINT); ending everything it started" in output
    assert "  serve | Session demo-session-1 ended (host_stop)" in output
    assert "demo: serve ended on Ctrl+C with exit 0" in output
    assert "== Report" not in output and not png.exists()
    assert_nothing_left(tmp_path, output)
