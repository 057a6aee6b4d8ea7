"""Runs the built agent with private per-user folders, the fake outside programs and the
fake hosting service."""
import base64
import json
import os
import re
import signal
import select
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Optional, Union

import pytest

from fake_service import FakeService

BINARY = Path(os.environ.get("TESVAN_BINARY", Path(__file__).resolve().parents[2] / "build" / "TesvanoHost"))
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
FAKE_FFMPEG = FIXTURES / "fake_ffmpeg"
FAKE_BIN = FIXTURES / "bin"
# Built fixtures (the fake game) live beside the agent in the build folder.
BUILT_FIXTURES = BINARY.parent / "fixtures"
FAKE_GAME = BUILT_FIXTURES / "fake_game"
FAKE_GAME_CLIENT = BUILT_FIXTURES / "fake_game_client"

LineMatch = Union[str, re.Pattern, Callable[[str], bool]]


def _matches(match: LineMatch, line: str) -> bool:
    if isinstance(match, str):
        return match in line
    if isinstance(match, re.Pattern):
        return match.search(line) is not None
    return match(line)


class _Stream:
    """The lines of one output pipe, read by a thread of its own."""

    def __init__(self, pipe, name: str, cond: threading.Condition):
        self.name = name
        self.data = bytearray()
        self.lines: list[str] = []
        self.closed = False
        self.cursor = 0
        self._cond = cond
        self._thread = threading.Thread(target=self._read, args=(pipe,), name=f"agent-{name}", daemon=True)
        self._thread.start()

    def _read(self, pipe) -> None:
        try:
            for raw in iter(pipe.readline, b""):
                with self._cond:
                    self.data += raw
                    self.lines.append(raw.decode("utf-8", "replace").removesuffix("\n"))
                    self._cond.notify_all()
        finally:
            pipe.close()
            with self._cond:
                self.closed = True
                self._cond.notify_all()

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)


class AgentProcess:
    """The agent running in the background, its output collected line by line."""

    def __init__(self, argv: list, env: dict, stdin):
        self.argv = argv
        self._cond = threading.Condition()
        self.popen = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        self.pid = self.popen.pid
        self._streams = {name: _Stream(getattr(self.popen, name), name, self._cond)
                         for name in ("stdout", "stderr")}

    @property
    def stdout(self) -> bytes:
        with self._cond:
            return bytes(self._streams["stdout"].data)

    @property
    def stderr(self) -> bytes:
        with self._cond:
            return bytes(self._streams["stderr"].data)

    def lines(self, stream: str = "stderr") -> list[str]:
        with self._cond:
            return list(self._streams[stream].lines)

    def wait_line(self, match: LineMatch, stream: str = "stderr", timeout: float = 10.0) -> str:
        """The first line of `stream`, after the one this method returned last for it, that
        holds `match` (a text), matches it (a compiled pattern) or satisfies it (a function)."""
        s = self._streams[stream]
        found: list[int] = []

        def ready() -> bool:
            for i in range(s.cursor, len(s.lines)):
                if _matches(match, s.lines[i]):
                    found.append(i)
                    return True
            return s.closed

        with self._cond:
            self._cond.wait_for(ready, timeout)
            if not found:
                why = "the stream ended" if s.closed else f"nothing in {timeout} s"
                raise TimeoutError(f"no {stream} line matching {match!r}: {why}; "
                                   f"stdout {self.lines_text('stdout')!r}, stderr {self.lines_text('stderr')!r}")
            s.cursor = found[0] + 1
            return s.lines[found[0]]

    def lines_text(self, stream: str) -> str:
        return "\n".join(self._streams[stream].lines)

    def poll(self) -> Optional[int]:
        return self.popen.poll()

    def interrupt(self) -> None:
        """SIGINT, as Ctrl+C in a console would send."""
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGINT)

    def wait(self, timeout: float = 10.0) -> int:
        """Waits for the exit and for the end of both outputs; returns the exit code."""
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"agent {self.argv[1:]} still running after {timeout} s; "
                               f"stdout {self.stdout!r}, stderr {self.stderr!r}") from None
        for s in self._streams.values():
            # A child that inherited the pipes may keep them open a little longer.
            s.join(5.0)
        return code

    def kill(self) -> None:
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait(10)
        for s in self._streams.values():
            s.join(5.0)


class Agent:
    def __init__(self, home: Path):
        self.home = home
        self.base_path = os.environ.get("PATH", "/usr/bin:/bin")
        self.env = {
            "PATH": self.base_path,
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_DATA_HOME": str(home / "data"),
            "TMPDIR": str(home / "tmp"),
        }
        (home / "tmp").mkdir()
        self.ffmpeg_log = home / "ffmpeg-calls.jsonl"
        self.nvidia_smi_log = home / "nvidia-smi-calls.jsonl"
        self.processes: list[AgentProcess] = []

    @property
    def host_json(self) -> Path:
        return self.home / "config" / "tesvan" / "TesvanHost" / "config" / "host.json"

    @property
    def protection_key(self) -> Path:
        return self.home / "data" / "tesvan" / "TesvanHost" / "data-protection.key"

    def run(self, *args, timeout=30, env=None, stdin=subprocess.DEVNULL, **kwargs):
        return subprocess.run(
            [str(BINARY), *args],
            env={**self.env, **(env or {})},
            stdin=stdin,
            capture_output=True,
            timeout=timeout,
            **kwargs,
        )

    def start(self, *args, env=None, stdin=subprocess.DEVNULL, program=None) -> AgentProcess:
        """Starts the agent (or `program`, an argument list, in its place) in the background;
        it is killed at the end of the test if still running."""
        argv = [*(program or [str(BINARY)]), *args]
        process = AgentProcess(argv, {**self.env, **(env or {})}, stdin)
        self.processes.append(process)
        return process

    def close(self) -> None:
        for process in self.processes:
            process.kill()

    # The fake outside programs.
    def use_fakes(self, ffmpeg_mode: str = "ok", *, gpu: Union[str, bytes, None] = None,
                  gpu_exit: Optional[int] = None, nvidia_smi: bool = True) -> "Agent":
        """TESVAN_FFMPEG names the fake FFmpeg in `ffmpeg_mode`; the fake nvidia-smi comes
        first on PATH (left out when not `nvidia_smi`) and prints `gpu`, exiting `gpu_exit`."""
        self.env["PATH"] = f"{FAKE_BIN}:{self.base_path}" if nvidia_smi else self.base_path
        self.env["TESVAN_FFMPEG"] = str(FAKE_FFMPEG)
        self.env["FAKE_FFMPEG_MODE"] = ffmpeg_mode
        self.env["FAKE_FFMPEG_LOG"] = str(self.ffmpeg_log)
        self.env["FAKE_NVIDIA_SMI_LOG"] = str(self.nvidia_smi_log)
        for name, value in (("FAKE_NVIDIA_SMI_OUTPUT", gpu), ("FAKE_NVIDIA_SMI_EXIT", gpu_exit)):
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value if isinstance(value, (str, bytes)) else str(value)
        return self

    @staticmethod
    def _calls(log: Path) -> list[dict]:
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def ffmpeg_calls(self) -> list[dict]:
        """One dict per run of the fake FFmpeg: argv, kind, mode, stdio kinds, pid, cwd."""
        return self._calls(self.ffmpeg_log)

    def nvidia_smi_calls(self) -> list[dict]:
        return self._calls(self.nvidia_smi_log)

    # Pairing with the fake service.
    def protect(self, plain: bytes) -> bytes:
        """The development build's stand-in for the Windows data protection: AES-256-GCM under
        this user's key file, laid out as magic, nonce, cipher text, tag."""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM

        if self.protection_key.exists():
            key = self.protection_key.read_bytes()
        else:
            key = os.urandom(32)
            self.protection_key.parent.mkdir(parents=True, exist_ok=True)
            fd = os.open(self.protection_key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(key)
        nonce = os.urandom(12)
        return b"TVP1" + nonce + AESGCM(key).encrypt(nonce, plain, None)

    def write_config(self, api_url: str, machine_id: str = "machine-1",
                     token: Union[str, bytes] = "test-token", installations: Optional[dict] = None) -> None:
        """Writes host.json as connect would. `installations` maps ids to dicts with
        "executable" and optionally "title", "launch_args", "window_process"."""
        plain = token.encode() if isinstance(token, str) else token
        games = {
            game_id: {"executable": str(entry["executable"]), "title": entry.get("title", game_id),
                      "launch_args": list(entry.get("launch_args", [])),
                      "window_process": entry.get("window_process")}
            for game_id, entry in (installations or {}).items()
        }
        config = {"api_url": api_url, "machine_id": machine_id,
                  "agent_token_dpapi": base64.b64encode(self.protect(plain)).decode(), "installations": games}
        self.host_json.parent.mkdir(parents=True, exist_ok=True)
        self.host_json.write_text(json.dumps(config, indent=2, ensure_ascii=False))

    def point_at(self, service: FakeService, *, api_url: Optional[str] = None, machine_id: Optional[str] = None,
                 token: Union[str, bytes, None] = None, installations: Optional[dict] = None) -> None:
        """Pairs the agent with `service`: its address, machine id and token unless given."""
        self.write_config(service.url if api_url is None else api_url,
                          service.machine_id if machine_id is None else machine_id,
                          service.token if token is None else token, installations)

    @staticmethod
    def connect_args(service: FakeService, *, api_url: Optional[str] = None, machine_id: Optional[str] = None,
                     token: Optional[str] = None) -> list:
        """The command line of connect against `service`."""
        return ["connect", "--api", service.url if api_url is None else api_url,
                "--machine-id", service.machine_id if machine_id is None else machine_id,
                "--token", service.token if token is None else token]


@pytest.fixture
def agent(tmp_path):
    a = Agent(tmp_path)
    yield a
    a.close()


def _service(**kwargs):
    service = FakeService(**kwargs).start()
    try:
        yield service
    finally:
        service.stop()


@pytest.fixture
def service():
    yield from _service()


@pytest.fixture
def https_service():
    yield from _service(https=True, name="https-service")


@pytest.fixture
def other_service():
    yield from _service(name="other-service")


@pytest.fixture
def xdisplay():
    """A private Xvfb on a display number it picks itself (so that test runs side by side do not
    meet); yields the DISPLAY value. The screen is 1280x800."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 15
    try:
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise TimeoutError("Xvfb did not report its display number")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError(f"Xvfb ended with {xvfb.wait(5)} before reporting its display")
            number += chunk
    except BaseException:
        xvfb.kill()
        xvfb.wait(5)
        raise
    finally:
        os.close(read_end)
    try:
        yield f":{number.decode().strip()}"
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait(5)
