"""test-game: the whole local capture path with the fake X11 game on a private Xvfb, the fake
FFmpeg running the real ffmpeg (x11grab, libx264, libopus) and the audio stand-in's tone; under
Wine the Windows test game, and the Windows FFmpeg stand-in sending recorded RTP."""
import os
import re
import shutil
import socket
import struct
import subprocess
import time

from conftest import FAKE_GAME, FIXTURES, WINE, linux_only
from conftest import alive as _alive

TITLE = "Test Game" if WINE else "Fake Game"
LINE_1 = re.compile(rf"Launched PID (\d+), captured game PID (\d+), {TITLE}, HWND 0x([0-9a-f]+), "
                    "client area (\\d+)\u00d7(\\d+)")
LINE_2 = re.compile(r"Captured (\d+) game-window H\.264 RTP packets and (\d+) process-only Opus RTP packets")
FAILED = "Error: Capture test failed: both video and audio must produce RTP\n"


def install_game(agent):
    path = agent.home / "games" / "game.exe"
    path.parent.mkdir(exist_ok=True)
    shutil.copy(FAKE_GAME, path)
    return path


def alive(pid):
    # Under Wine these are Windows process ids, which cannot be looked up here; the program's own
    # tests check that its children end.
    return False if WINE else _alive(pid)


def capture_calls(agent):
    # Video first, as the agent starts them; the log's own order is that of the children's start-up.
    calls = [c for c in agent.ffmpeg_calls() if c["kind"] in ("video", "audio")]
    return sorted(calls, key=lambda c: c["kind"] != "video")


def run_test_game(agent, xdisplay, *game_args, mode="ok", env=None, timeout=60):
    agent.use_fakes(mode).use_audio_stand_in()
    game = install_game(agent)
    args = ["test-game", "--exe", agent.arg(game), "--trusted-profile"]
    for a in game_args:
        args += ["--launch-arg", a]
    started = time.monotonic()
    r = agent.run(*args, env={"DISPLAY": xdisplay, **(env or {})}, timeout=timeout)
    return r, time.monotonic() - started


def assert_no_child_left(agent):
    for call in capture_calls(agent):
        assert not alive(call["pid"]), call


def test_both_media_produce_rtp(agent, xdisplay):
    r, _ = run_test_game(agent, xdisplay, "--size", "1280x720")
    out = r.stdout.decode().splitlines()
    assert r.returncode == 0, r.stderr
    first = next(LINE_1.fullmatch(line) for line in out if line.startswith("Launched"))
    assert first and first.group(1) == first.group(2)
    # Wine's display without a graphics driver is 1024x768: the window is fitted into it.
    assert (first.group(4), first.group(5)) == (("1024", "576") if WINE else ("1280", "720"))
    assert not first.group(3).startswith("0")
    second = LINE_2.fullmatch(out[-1])
    assert second and int(second.group(1)) > 0 and int(second.group(2)) > 0
    calls = capture_calls(agent)
    assert [c["kind"] for c in calls] == ["video", "audio"]
    video, audio = calls
    assert video["argv"][7] == f"gfxcapture=hwnd={int(first.group(3), 16)}:capture_cursor=0:display_border=0:max_framerate=60"
    # Video: input inherited, output discarded; audio: a pipe for input, output discarded.
    assert video["stdio"]["stdout"]["kind"] == "null" and audio["stdio"]["stdout"]["kind"] == "null"
    assert audio["stdio"]["stdin"]["kind"] == "pipe"
    assert video["stdio"]["stdin"]["kind"] != "pipe"
    ports = {c["argv"][-1] for c in calls}
    assert len(ports) == 2
    assert_no_child_left(agent)


def test_a_game_that_exits_early_ends_the_wait_and_fails_without_audio(agent, xdisplay):
    # The Opus child never reads: its pipe fills and the capture thread blocks in a write, which the
    # stop must not wait for without end.
    r, elapsed = run_test_game(agent, xdisplay, "--exit-after-ms", "6000", mode="audio-silent")
    assert r.returncode == 1
    counts = LINE_2.fullmatch(r.stdout.decode().splitlines()[-1])
    assert counts and int(counts.group(2)) == 0
    assert r.stderr.decode().endswith(FAILED)
    assert elapsed < 20, "the wait ended when the game did, not at the deadline"
    assert_no_child_left(agent)


def test_the_window_title_cannot_forge_a_console_line(agent, xdisplay):
    r, _ = run_test_game(agent, xdisplay, "--title", "Evil\nCaptured 1 game-window\x1b[2K", "--exit-after-ms", "1500")
    first = next(line for line in r.stdout.decode().splitlines() if line.startswith("Launched PID "))
    assert ", Evil\\nCaptured 1 game-window\\u{1b}[2K, HWND 0x" in first, first
    assert not [line for line in r.stdout.decode().splitlines() if line.startswith("Captured 1 game-window")]


@linux_only("the vanishing FFmpeg is the Linux stand-in's")
def test_missing_ffmpeg_fails_to_start_and_leaves_no_child(agent, xdisplay, tmp_path):
    ffmpeg = tmp_path / "vanishing" / "ffmpeg"
    ffmpeg.parent.mkdir()
    shutil.copy(FIXTURES / "fake_ffmpeg", ffmpeg)
    shutil.copy(FIXTURES / "fake_common.py", ffmpeg.parent / "fake_common.py")
    r, _ = run_test_game(agent, xdisplay, env={"TESVAN_FFMPEG": str(ffmpeg), "FAKE_FFMPEG_VANISH": "1"})
    assert r.returncode == 1
    assert r.stderr.decode().endswith(
        f"Error: Could not start FFmpeg at {ffmpeg}\n\nCaused by:\n    No such file or directory (os error 2)\n")
    assert "Captured" not in r.stdout.decode()
    assert capture_calls(agent) == []


def test_video_child_that_exits_at_once_fails_with_the_nvenc_message(agent, xdisplay):
    r, _ = run_test_game(agent, xdisplay, mode="video-exit", env={"FAKE_FFMPEG_EXIT_CODE": "3"})
    assert r.returncode == 1
    err = r.stderr.decode()
    assert f"Cannot load {'nvcuda.dll' if WINE else 'libcuda.so.1'}" in err, \
        "FFmpeg's own lines reach the agent's standard error"
    assert err.endswith("Error: Game capture/NVENC exited immediately with exit code: 3\n")
    assert "Captured" not in r.stdout.decode()
    # Both were started; on a busy machine the audio child may be ended before it has
    # written down its call.
    assert [c["kind"] for c in capture_calls(agent)] in (["video"], ["video", "audio"])
    assert_no_child_left(agent)


def nal_types(payload: bytes) -> list:
    kind = payload[0] & 0x1F
    if kind == 24:  # STAP-A: 16-bit sizes, each followed by one NAL unit
        types, at = [], 1
        while at + 2 <= len(payload):
            size = struct.unpack_from("!H", payload, at)[0]
            types.append(payload[at + 2] & 0x1F)
            at += 2 + size
        return types
    if kind == 28:  # FU-A: the type is in the header of the first fragment only
        return [payload[1] & 0x1F] if payload[1] & 0x80 else []
    return [kind]


def receive(sock: socket.socket, seconds: float) -> list:
    sock.settimeout(0.2)
    packets, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            packets.append(sock.recv(4096))
        except socket.timeout:
            continue
    return packets


@linux_only("it runs the command lines with the real FFmpeg of this machine")
def test_what_the_encoders_send_is_h264_with_parameter_sets_and_opus_in_20_ms_frames(agent, xdisplay):
    # The command lines the agent builds, recorded by one test-game run, then run again into
    # receivers of this test, against a game window of its own.
    r, _ = run_test_game(agent, xdisplay)
    assert r.returncode == 0, r.stderr
    video_call, audio_call = capture_calls(agent)
    ready = agent.home / "ready"
    game = subprocess.Popen([str(FAKE_GAME), "--ready", str(ready), "--exit-after-ms", "20000"],
                            env={**agent.env, "DISPLAY": xdisplay}, stdout=subprocess.DEVNULL)
    receivers = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    children = []
    try:
        for _ in range(100):
            if ready.exists() and ready.read_text().endswith("\n"):
                break
            time.sleep(0.1)
        window = int(ready.read_text().split()[0], 0)
        for s in receivers:
            s.bind(("127.0.0.1", 0))
        env = {**agent.env, "DISPLAY": xdisplay}
        video_argv = list(video_call["argv"])
        video_argv[7] = f"gfxcapture=hwnd={window}:capture_cursor=0:display_border=0:max_framerate=60"
        video_argv[-1] = f"rtp://127.0.0.1:{receivers[0].getsockname()[1]}?pkt_size=1200"
        audio_argv = list(audio_call["argv"])
        audio_argv[-1] = f"rtp://127.0.0.1:{receivers[1].getsockname()[1]}?pkt_size=1200"
        children.append(subprocess.Popen([str(FIXTURES / "fake_ffmpeg"), *video_argv], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        audio = subprocess.Popen([str(FIXTURES / "fake_ffmpeg"), *audio_argv], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL)
        children.append(audio)
        # One second of a 440 Hz tone, then the end of the input.
        import math
        tone = b"".join(struct.pack("<ff", v, v) for v in
                        (0.25 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(48000)))
        audio.stdin.write(tone)
        audio.stdin.close()
        video_packets = receive(receivers[0], 3.0)
        audio_packets = receive(receivers[1], 0.5)
    finally:
        for child in children:
            child.kill()
            child.wait(10)
        game.kill()
        game.wait(10)
        for s in receivers:
            s.close()

    assert video_packets and audio_packets
    assert max(len(p) for p in video_packets + audio_packets) <= 1200
    assert all(p[0] >> 6 == 2 for p in video_packets + audio_packets)
    types = [t for p in video_packets for t in nal_types(p[12 + 4 * (p[0] & 0x0F):])]
    keyframes = 0
    since_slice = set()
    previous = None
    for t in types:
        if t == 5 and previous != 5:
            assert {7, 8} <= since_slice, "SPS and PPS come in front of every keyframe"
            keyframes += 1
        if t in (1, 5):
            since_slice = set()
            previous = t
        else:
            since_slice.add(t)
    assert keyframes >= 2, "a keyframe at least every 30 frames"
    timestamps = [struct.unpack_from("!I", p, 4)[0] for p in audio_packets]
    steps = {(b - a) % 2**32 for a, b in zip(timestamps, timestamps[1:])}
    assert steps == {960}, "Opus in 20 ms frames at 48 kHz"
    assert len(audio_packets) >= 45
