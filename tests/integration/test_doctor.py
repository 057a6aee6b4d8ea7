"""doctor with the fake FFmpeg and nvidia-smi."""
import errno
import os
import shutil
import subprocess
import time

from conftest import BINARY, FAKE_BIN, FAKE_FFMPEG, WINE, wine_path, wine_user

# Wine sets PROCESSOR_IDENTIFIER for every Windows program, so the fallback text is not seen there.
SUMMARY_PREFIX = ["GPU: NVIDIA GeForce RTX 4080", f"CPU: {wine_user().processor if WINE else 'Windows PC'}"]
READY = [
    "Window-scoped Windows Graphics Capture: ready",
    "NVENC H.264: ready",
    "ViGEmBus virtual gamepad: unavailable (limited keyboard fallback works)",
    "Per-process audio and window capture are checked when a game launches.",
]
MISSING_FILTER = ("Error: FFmpeg is missing the gfxcapture Windows Graphics Capture filter. "
                  "Install a compatible Windows FFmpeg build.\n")
NVENC_FAILED = "Error: NVENC H.264 self-test failed. Use a Windows PC with NVIDIA GPU/driver and FFmpeg h264_nvenc.\n"


def run_doctor(agent, mode, **fakes):
    agent.use_fakes(mode, **fakes)
    env = {"PROCESSOR_IDENTIFIER": None}
    agent.env.pop("PROCESSOR_IDENTIFIER", None)
    return agent.run("doctor", env={k: v for k, v in env.items() if v is not None})


def test_modes_of_the_filter_list_and_self_test(agent):
    for mode, code, tail, error in [
        ("ok", 0, READY, ""),
        ("fail-after", 0, READY, ""),
        ("missing", 1, [], MISSING_FILTER),
        ("substring", 1, [], MISSING_FILTER),
        ("nvenc-fail", 1, READY[:1], NVENC_FAILED),
    ]:
        r = run_doctor(agent, mode)
        lines = r.stdout.decode().splitlines()
        assert r.returncode == code, (mode, r.stderr)
        assert lines[:2] == SUMMARY_PREFIX
        assert lines[2].startswith("Memory: ") and lines[2].endswith(" GB")
        assert lines[3:] == tail, mode
        assert r.stderr.decode().endswith(error), mode


def test_self_test_arguments_and_streams(agent):
    r = run_doctor(agent, "ok")
    assert r.returncode == 0
    calls = agent.ffmpeg_calls()
    assert [c["argv"] for c in calls] == [
        ["-hide_banner", "-filters"],
        ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=1", "-frames:v", "1",
         "-c:v", "h264_nvenc", "-f", "null", "-"],
    ]
    [smi] = agent.nvidia_smi_calls()
    assert smi["argv"] == ["--query-gpu=name", "--format=csv,noheader"]


def test_missing_ffmpeg_and_gpu(agent):
    missing = agent.home / "no-ffmpeg.exe"
    agent.use_fakes("ok", gpu_exit=9)
    r = agent.run("doctor", env={"TESVAN_FFMPEG": agent.arg(missing)})
    assert r.returncode == 1
    assert r.stdout.decode().splitlines()[0] == "GPU: NVIDIA GPU not detected"
    assert len(r.stdout.decode().splitlines()) == 3
    assert r.stderr.decode() == (
        f"Error: FFmpeg not found at {agent.arg(missing)}. Install a Windows build with gfxcapture, h264_nvenc, "
        f"and libopus.\n\nCaused by:\n    {agent.os_error(2)}\n")


def test_ffmpeg_beside_the_agent(agent):
    folder = agent.home / "install"
    if WINE:
        # The Windows program needs its whole folder: the DLLs and plugins beside it.
        shutil.copytree(BINARY.parent, folder)
    else:
        folder.mkdir()
        shutil.copy(BINARY, folder / BINARY.name)
    agent.use_fakes("ok")
    del agent.env["TESVAN_FFMPEG"]
    (folder / "ffmpeg.exe").symlink_to(FAKE_FFMPEG)
    copy = [*(["wine"] if WINE else []), str(folder / BINARY.name), "doctor"]
    r = subprocess.run(copy, env=agent.env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert len(agent.ffmpeg_calls()) == 2

    # A folder of that name is not the program: the bare name is searched for, and not found (the
    # search path holds only the fake nvidia-smi, so an FFmpeg of this machine is not found either).
    (folder / "ffmpeg.exe").unlink()
    (folder / "ffmpeg.exe").mkdir()
    if WINE:
        # The Windows stand-ins share one folder: the search path gets a folder of nvidia-smi alone.
        only_smi = agent.home / "only-nvidia-smi"
        only_smi.mkdir()
        shutil.copy(FAKE_BIN / "nvidia-smi.exe", only_smi)
        agent.env["WINEPATH"] = wine_path(only_smi)
    else:
        agent.env["PATH"] = str(FAKE_BIN)
    r = subprocess.run(copy, env=agent.env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: FFmpeg not found at ffmpeg. Install a Windows build")


def test_hung_outside_programs_are_killed_at_their_limit(agent):
    """A hung nvidia-smi counts as no graphics card, a hung filter list as an FFmpeg that cannot run."""
    agent.use_fakes("hang")
    started = time.monotonic()
    r = agent.run("doctor", env={"FAKE_NVIDIA_SMI_HANG": "1"}, timeout=90)
    # Both were killed: two limits of 15 s, far from the fakes' two minutes each.
    assert time.monotonic() - started < 60
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "GPU: NVIDIA GPU not detected"
    assert r.returncode == 1
    timed_out = agent.os_error(258 if WINE else errno.ETIME)
    assert r.stderr.decode() == (f"Error: FFmpeg not found at {agent.arg(FAKE_FFMPEG)}. Install a Windows build with "
                                 f"gfxcapture, h264_nvenc, and libopus.\n\nCaused by:\n    {timed_out}\n")
    if not WINE:  # the logged ids are Windows process ids there
        for call in agent.nvidia_smi_calls() + agent.ffmpeg_calls():
            assert not os.path.exists(f"/proc/{call['pid']}"), call


def test_hung_self_test_is_killed_at_its_limit(agent):
    """A self-test held up by a hung graphics driver fails like a hung filter list, and does not hold up serve."""
    agent.use_fakes("nvenc-hang")
    started = time.monotonic()
    r = agent.run("doctor", timeout=90)
    # One limit of 15 s, far from the fake's two minutes.
    assert time.monotonic() - started < 60
    assert r.returncode == 1
    assert r.stdout.decode().splitlines()[3:] == READY[:1]
    timed_out = agent.os_error(258 if WINE else errno.ETIME)
    assert r.stderr.decode() == (
        f"Error: FFmpeg not found at {agent.arg(FAKE_FFMPEG)}. Put ffmpeg.exe next to TesvanoHost.exe or install an "
        f"FFmpeg build with gfxcapture, h264_nvenc, and libopus.\n\nCaused by:\n    {timed_out}\n")
    [_, self_test] = agent.ffmpeg_calls()
    assert self_test["kind"] == "nvenc"
    if not WINE:
        assert not os.path.exists(f"/proc/{self_test['pid']}")
