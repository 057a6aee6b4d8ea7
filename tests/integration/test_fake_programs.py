"""The fake FFmpeg and nvidia-smi: each mode gives the output the agent's tests rely on."""
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import FAKE_BIN, FAKE_FFMPEG, linux_only

pytestmark = linux_only("it tests the Linux stand-ins of the outside programs; the Windows ones "
                        "are exercised by the doctor and pairing tests")

FILTERS = ["-hide_banner", "-filters"]
NVENC = ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=1",
         "-frames:v", "1", "-c:v", "h264_nvenc", "-f", "null", "-"]


def ffmpeg(args, mode=None, env=None, **kwargs):
    full_env = {"PATH": "/usr/bin:/bin", **({"FAKE_FFMPEG_MODE": mode} if mode else {}), **(env or {})}
    return subprocess.run([str(FAKE_FFMPEG), *args], env=full_env, capture_output=True, timeout=30,
                          stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)


def has_word(data: bytes) -> bool:
    # The agent's rule: UTF-8 with replacement, split on any Unicode white space.
    return "gfxcapture" in data.decode("utf-8", "replace").split()


@pytest.mark.parametrize("mode, on_stdout, on_stderr, code", [
    (None, True, False, 0),
    ("ok", True, False, 0),
    ("missing", False, False, 0),
    ("substring", False, False, 0),
    ("fail-after", True, False, 1),
    ("nvenc-fail", True, False, 0),
    ("unicode-space", True, False, 0),
    ("invalid-utf8", True, False, 0),
    ("stderr-only", False, True, 0),
])
def test_filter_list_modes(mode, on_stdout, on_stderr, code):
    r = ffmpeg(FILTERS, mode)
    assert (has_word(r.stdout), has_word(r.stderr), r.returncode) == (on_stdout, on_stderr, code)
    assert r.stdout.startswith(b"Filters:\n")
    if mode == "substring":
        assert b"gfxcapture2" in r.stdout and b"xgfxcapture" in r.stdout
    if mode == "unicode-space":
        # Only a split on non-ASCII white space finds it.
        assert "gfxcapture" not in re.split(r"[ \t\r\n]+", r.stdout.decode())
    if mode == "invalid-utf8":
        with pytest.raises(UnicodeDecodeError):
            r.stdout.decode()


def test_filter_list_can_be_given_as_exact_bytes(tmp_path):
    listing = tmp_path / "filters.txt"
    listing.write_bytes(b"\xffgfxcapture |->V\n")
    r = ffmpeg(FILTERS, "ok", {"FAKE_FFMPEG_FILTERS_FILE": str(listing)})
    assert (r.stdout, r.returncode) == (b"\xffgfxcapture |->V\n", 0)


def test_nvenc_self_test_needs_the_exact_arguments():
    for mode, code in [("ok", 0), ("missing", 0), ("fail-after", 0), ("nvenc-fail", 1)]:
        r = ffmpeg(NVENC, mode)
        assert r.returncode == code, mode
        assert r.stdout == b""
        assert (b"h264_nvenc" in r.stderr) == (code == 1), mode
    near_misses = [
        NVENC[:-1],
        NVENC[:9] + ["-c:v h264_nvenc"] + NVENC[11:],
        [a.replace("h264_nvenc", "libx264") for a in NVENC],
        NVENC + ["-y"],
        FILTERS + ["-y"],
    ]
    for args in near_misses:
        r = ffmpeg(args, "ok")
        assert r.returncode == 1, args
        assert b"no behaviour for the arguments" in r.stderr
    r = ffmpeg(FILTERS, "typo")
    assert (r.returncode, b"unknown FAKE_FFMPEG_MODE" in r.stderr) == (2, True)


def test_runs_are_logged_with_their_arguments_and_streams(tmp_path):
    log = tmp_path / "calls.jsonl"
    given = tmp_path / "stdin.txt"
    given.write_bytes(b"")
    env = {"FAKE_FFMPEG_LOG": str(log)}
    with open(given, "rb") as f:
        ffmpeg(NVENC, "nvenc-fail", env, stdin=f)
    ffmpeg(FILTERS, "missing", env)
    ffmpeg(["-i", "a b"], None, env, stdin=subprocess.PIPE)
    ffmpeg(FILTERS, None, env, preexec_fn=lambda: os.close(0))
    calls = [json.loads(line) for line in log.read_text().splitlines()]
    assert [(c["argv"], c["kind"], c["mode"], c["stdio"]["stdin"]["kind"]) for c in calls] == [
        (NVENC, "nvenc", "nvenc-fail", "file"),
        (FILTERS, "filters", "missing", "null"),
        (["-i", "a b"], "unknown", "ok", "pipe"),
        (FILTERS, "filters", "ok", "closed"),
    ]
    assert calls[0]["stdio"]["stdin"]["ino"] == given.stat().st_ino
    assert {c["stdio"]["stdout"]["kind"] for c in calls} == {"pipe"}


def test_nvidia_smi_is_found_through_path_and_prints_what_it_is_told(agent, tmp_path):
    query = ["nvidia-smi", "--query-gpu=name", "--format=csv,noheader"]
    log = tmp_path / "smi.jsonl"
    cases = [
        ({}, b"NVIDIA GeForce RTX 4080\n", 0),
        ({"FAKE_NVIDIA_SMI_OUTPUT": b"GPU A\r\nGPU B\r\n"}, b"GPU A\r\nGPU B\r\n", 0),
        ({"FAKE_NVIDIA_SMI_OUTPUT": b"\xff\xfe\n"}, b"\xff\xfe\n", 0),
        ({"FAKE_NVIDIA_SMI_OUTPUT": b"", "FAKE_NVIDIA_SMI_EXIT": "9"}, b"", 9),
    ]
    path = agent.use_fakes().env["PATH"]
    assert path.split(":")[0] == str(FAKE_BIN)
    for extra, out, code in cases:
        r = subprocess.run(query, env={"PATH": path, "FAKE_NVIDIA_SMI_LOG": str(log), **extra},
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        assert (r.stdout, r.returncode) == (out, code), extra
    r = subprocess.run(["nvidia-smi", "-L"], env={"PATH": path}, capture_output=True, timeout=30)
    assert r.returncode == 2
    calls = [json.loads(line) for line in log.read_text().splitlines()]
    assert [c["argv"] for c in calls] == [query[1:]] * 4
    assert calls[0]["stdio"]["stdin"]["kind"] == "null"

    assert shutil.which("nvidia-smi", path=agent.use_fakes(nvidia_smi=False).env["PATH"]) != str(
        FAKE_BIN / "nvidia-smi")
