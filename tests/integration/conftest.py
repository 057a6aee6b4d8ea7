"""Runs the built agent with private per-user folders, the fake outside programs and the
fake hosting service."""
import base64
import json
import os
import re
import shutil
import signal
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Optional, Union

import pytest

from fake_service import FakeService
from private_network import end_process

BINARY = Path(os.environ.get("TESVAN_BINARY", Path(__file__).resolve().parents[2] / "build" / "TesvanoHost"))
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
FAKE_FFMPEG = FIXTURES / "fake_ffmpeg"
FAKE_BIN = FIXTURES / "bin"
# Built fixtures (the fake game) live beside the agent in the build folder, or where TESVAN_FIXTURES
# says (the Windows program runs from its program folder).
BUILT_FIXTURES = Path(os.environ.get("TESVAN_FIXTURES", BINARY.parent / "fixtures"))
FAKE_GAME = BUILT_FIXTURES / "fake_game"
FAKE_GAME_CLIENT = BUILT_FIXTURES / "fake_game_client"

# The Windows program runs under Wine, in the prefix that scripts/win32-tests.sh sets up, with the
# Windows stand-ins of the outside programs that the cross build puts in its "fixtures" folder.
WINE = BINARY.suffix.lower() == ".exe"
# The program under test is a sanitizer build (scripts/test.sh says so).
SANITIZED = os.environ.get("TESVAN_SANITIZED") == "1"
# How long a test waits for the agent's answer to an offer. The first peer of a process also
# starts GStreamer, with a fresh plugin registry in each test's home; the sanitizer build on a
# loaded machine stretches that from about a second to well past ten.
ANSWER_WAIT = 30.0
WIN32_FIXTURES = BUILT_FIXTURES
if WINE:
    FAKE_FFMPEG = WIN32_FIXTURES / "ffmpeg.exe"
    FAKE_BIN = WIN32_FIXTURES
    # The Windows test game: a window that logs its key events (--events FILE).
    FAKE_GAME = WIN32_FIXTURES.parent / "win32_test_game.exe"


def linux_only(reason: str):
    """Skips a test of the Windows program under Wine, saying why."""
    return pytest.mark.skipif(WINE, reason=f"not run under Wine: {reason}")


def alive(pid: int) -> bool:
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def wine_path(path: Union[Path, str]) -> str:
    """How the Windows program under Wine names a file of this machine: C: is the prefix's
    drive_c, Z: the root."""
    path = Path(path)
    drive_c = Path(os.environ["WINEPREFIX"]) / "drive_c"
    if path.is_relative_to(drive_c):
        return "C:\\" + "\\".join(path.relative_to(drive_c).parts)
    return "Z:" + str(path).replace("/", "\\")


class _WineUser:
    """The facts of the Wine prefix's user that the Windows program sees, asked once."""

    def __init__(self):
        # The output goes into a file, not a pipe: the first Wine program of a server starts Wine's
        # services, which inherit its handles and would keep a pipe open.
        with tempfile.TemporaryFile() as out:
            subprocess.run(["wine", "cmd", "/c", "echo %APPDATA%& echo %PROCESSOR_IDENTIFIER%"], stdout=out,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60, check=True)
            out.seek(0)
            appdata, self.processor = out.read().decode().splitlines()[:2]
        drive, rest = appdata.split(":", 1)
        assert drive.upper() == "C", appdata
        self.roaming = Path(os.environ["WINEPREFIX"]) / "drive_c" / Path(*rest.strip("\\").split("\\"))


_wine_user: Optional[_WineUser] = None
_rtp_recordings: Optional[dict] = None


def _record_rtp(port_file: Path, ffmpeg_args: list, seconds: float) -> bytes:
    """The RTP packets the real FFmpeg sends to a socket of this process, each after its 16-bit
    big-endian size."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(0.5)
    url = f"rtp://127.0.0.1:{receiver.getsockname()[1]}?pkt_size=1200"
    ffmpeg = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", *ffmpeg_args, "-t", str(seconds),
                               "-f", "rtp", url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    packets = bytearray()
    try:
        deadline = time.monotonic() + seconds + 30
        while time.monotonic() < deadline:
            try:
                packet = receiver.recv(65536)
            except socket.timeout:
                if ffmpeg.poll() is not None:
                    break
                continue
            packets += struct.pack("!H", len(packet)) + packet
    finally:
        if ffmpeg.poll() is None:
            ffmpeg.kill()
        ffmpeg.wait(10)
        receiver.close()
    assert ffmpeg.returncode == 0 and packets, f"ffmpeg could not record {port_file.name}"
    port_file.write_bytes(packets)
    return bytes(packets)


_program_with_audio: Optional[Path] = None


def program_with_audio() -> Path:
    """A copy of the Windows program's folder with the audio system's stand-in beside the program
    (Wine cannot capture one process's audio), made once."""
    global _program_with_audio
    if _program_with_audio is None:
        folder = Path(tempfile.mkdtemp(prefix="tesvan-program-")) / "program"
        shutil.copytree(BINARY.parent, folder)
        shutil.copy(WIN32_FIXTURES / "audio" / "mmdevapi.dll", folder / "mmdevapi.dll")
        _program_with_audio = folder / BINARY.name
    return _program_with_audio


def rtp_recordings() -> dict:
    """Two seconds of 1280x720 H.264 (parameter sets before every keyframe, one each second) and of
    a 440 Hz stereo Opus tone in 20 ms frames, recorded once by the real FFmpeg, for the Windows
    FFmpeg stand-in to send in place of a capture."""
    global _rtp_recordings
    if _rtp_recordings is None:
        folder = Path(tempfile.mkdtemp(prefix="tesvan-rtp-"))
        video, audio = folder / "video.rtp", folder / "audio.rtp"
        threads = [
            threading.Thread(target=_record_rtp, args=(video, [
                "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30", "-c:v", "libx264", "-preset", "ultrafast",
                "-tune", "zerolatency", "-profile:v", "high", "-pix_fmt", "yuv420p", "-b:v", "4M",
                "-x264-params", "repeat-headers=1:keyint=30:min-keyint=30:scenecut=0", "-bf", "0",
                "-bsf:v", "dump_extra=freq=keyframe", "-an"], 2.0)),
            threading.Thread(target=_record_rtp, args=(audio, [
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-c:a", "libopus",
                "-application", "lowdelay", "-frame_duration", "20", "-b:a", "128k", "-vn"], 2.0)),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert video.exists() and audio.exists(), "the RTP recordings were not made"
        _rtp_recordings = {"FAKE_FFMPEG_RTP_VIDEO": video, "FAKE_FFMPEG_RTP_AUDIO": audio}
    return _rtp_recordings


def wine_user() -> _WineUser:
    global _wine_user
    if _wine_user is None:
        _wine_user = _WineUser()
    return _wine_user


def win32_tool_command(*args) -> list:
    return ["wine", str(WIN32_FIXTURES / "win32-tool.exe"), *args]


def win32_tool(*args, input: bytes = b"") -> bytes:
    """Runs the cross build's win32-tool.exe (protect, unprotect, message, run) under Wine."""
    r = subprocess.run(win32_tool_command(*args), input=input, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"win32-tool {args[0]} failed with {r.returncode}: {r.stderr!r}")
    return r.stdout

# The plugins of the WebRTC stack (the Windows program ships these alone).
STACK_PLUGINS = ("coreelements", "app", "rtpmanager", "rtp", "nice", "dtls", "srtp", "sctp", "webrtc")


def use_own_plugins(agent: "Agent", folder: Path, *, leave_out=(), extra=()) -> None:
    """The Linux program's GStreamer takes its plugins from `folder` alone (made here, with links to
    the stack's plugins but `leave_out`, and the plugin files `extra`) and keeps its registry there,
    so that its first start builds one."""
    system = Path(subprocess.run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"], check=True,
                                 capture_output=True, text=True).stdout.strip())
    plugins = folder / "plugins"
    plugins.mkdir(parents=True)
    for name in STACK_PLUGINS:
        if name not in leave_out:
            (plugins / f"libgst{name}.so").symlink_to(system / f"libgst{name}.so")
    for path in extra:
        (plugins / path.name).symlink_to(path)
    agent.env.update(GST_PLUGIN_SYSTEM_PATH_1_0=str(plugins), GST_REGISTRY_1_0=str(folder / "registry.bin"))


class GatedPlugin:
    """A plugin beside the stack's whose loading waits until the test opens its gate: the Linux
    program's GStreamer first start (its plugin registry build) lasts until then."""

    def __init__(self, agent: "Agent", folder: Path):
        self.gate = folder / "gate"
        self.gate.mkdir(parents=True)
        built = folder / "libgstgated.so"
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gstreamer-1.0"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(built), str(FIXTURES / "gated_plugin.c"), *flags],
                       check=True, timeout=120)
        use_own_plugins(agent, folder, extra=[built])
        agent.env["GATED_PLUGIN_FOLDER"] = str(self.gate)

    def wait_loading(self, timeout: float = 60.0) -> int:
        """The id of the process that loads the plugin (GStreamer's plugin scanner), once it does."""
        marker = self.gate / "loading"
        deadline = time.monotonic() + timeout
        while not marker.exists():
            if time.monotonic() > deadline:
                raise TimeoutError(f"the gated plugin was not loaded within {timeout} s")
            time.sleep(0.02)
        return int(marker.read_text())

    def open(self) -> None:
        (self.gate / "open").touch()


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

    def wait_idle(self, timeout: float = 10.0) -> None:
        """Waits until the main thread sleeps in its event loop: called after a console line that
        comes right before a wait, it returns once the agent sleeps in that wait."""
        task = Path(f"/proc/{self.pid}")
        # Under Wine, each call of the Windows program to the Wine server sleeps briefly on a pipe
        # until the server answers, so there a sleep counts only once it has lasted a while.
        lasting = 0.1 if WINE else 0.0
        deadline = time.monotonic() + timeout
        since, hidden = None, 0
        while time.monotonic() < deadline and self.popen.poll() is None:
            try:
                where = (task / "wchan").read_text().strip()
                state = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError):
                return
            # A running thread also shows "0". When a sleeping thread shows it again and again, the
            # kernel does not tell where threads sleep, so the agent is given a moment instead.
            hidden = hidden + 1 if where in ("", "0") and state in ("S", "D") else 0
            if hidden == 3 and not WINE:
                time.sleep(0.3)
                return
            if state == "S" and (WINE or where in ("do_epoll_wait", "ep_poll")):
                since = since or time.monotonic()
                if time.monotonic() - since >= lasting:
                    return
            else:
                since = None
            time.sleep(0.002)
        raise TimeoutError(f"agent {self.argv[1:]} never went idle; stderr {self.stderr!r}")

    def interrupt(self) -> None:
        """SIGINT, as Ctrl+C in a console would send; Wine hands it to the Windows program as
        the console's Ctrl+C event."""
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
    def __init__(self, home: Path, binary: Path = BINARY):
        self.home = home
        self.binary = binary
        self.base_path = os.environ.get("PATH", "/usr/bin:/bin")
        self.env = {
            "PATH": self.base_path,
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_DATA_HOME": str(home / "data"),
            "TMPDIR": str(home / "tmp"),
        }
        (home / "tmp").mkdir()
        if WINE:
            # Wine's own settings; the program's per-user folders are those of the prefix's user,
            # emptied around every test.
            self.env.update({k: v for k, v in os.environ.items() if k.startswith("WINE")})
            self.env.pop("WINEPATH", None)
            self.env["XDG_RUNTIME_DIR"] = os.environ.get("XDG_RUNTIME_DIR", str(home))
            # Wine finds its server under TMPDIR. The runner's TMPDIR is kept so that every program
            # joins the one server and desktop that the runner started (a server of the test's own
            # would start Wine's desktop from the program, handing it the test's standard error).
            if "TMPDIR" in os.environ:
                self.env["TMPDIR"] = os.environ["TMPDIR"]
            # Wine reads arguments, environment and file names in the locale's character set.
            self.env["LC_ALL"] = "C.UTF-8"
            shutil.rmtree(self.tesvan_folder, ignore_errors=True)
        self.ffmpeg_log = home / "ffmpeg-calls.jsonl"
        self.nvidia_smi_log = home / "nvidia-smi-calls.jsonl"
        self.processes: list[AgentProcess] = []

    @property
    def tesvan_folder(self) -> Path:
        roaming = wine_user().roaming if WINE else self.home / "config"
        return roaming / "tesvan"

    @property
    def host_json(self) -> Path:
        return self.tesvan_folder / "TesvanHost" / "config" / "host.json"

    @staticmethod
    def arg(path: Union[Path, str]) -> str:
        """A file of this machine as the program takes it on its command line or in its environment."""
        return wine_path(path) if WINE else str(path)

    @staticmethod
    def canonical(path: Path) -> str:
        """The canonical form the program stores for an existing file: the extended-length form
        ("\\\\?\\...") on Windows."""
        return "\\\\?\\" + wine_path(path.resolve()) if WINE else str(path.resolve())

    @staticmethod
    def os_error(code: int) -> str:
        """The system's text of an error code, as the program shows it."""
        if not WINE:
            return f"{os.strerror(code)} (os error {code})"
        try:
            text = win32_tool("message", str(code)).decode().rstrip()
        except RuntimeError:
            # Wine lacks the texts of some codes (258, a timed-out wait); the program says so.
            text = f"Unknown error {code}"
        return f"{text} (os error {code})"

    def command(self, *args) -> list:
        return ["wine", str(self.binary), *args] if WINE else [str(self.binary), *args]

    @property
    def protection_key(self) -> Path:
        return self.home / "data" / "tesvan" / "TesvanHost" / "data-protection.key"

    def run(self, *args, timeout=30, env=None, stdin=subprocess.DEVNULL, program=None, **kwargs):
        """Runs the agent (or `program`, an argument list, in its place) to its end."""
        return subprocess.run(
            [*program, *args] if program else self.command(*args),
            env={**self.env, **(env or {})},
            stdin=stdin,
            capture_output=True,
            timeout=timeout,
            **kwargs,
        )

    def start(self, *args, env=None, stdin=subprocess.DEVNULL, program=None) -> AgentProcess:
        """Starts the agent (or `program`, an argument list, in its place) in the background;
        it is killed at the end of the test if still running."""
        argv = [*program, *args] if program else self.command(*args)
        process = AgentProcess(argv, {**self.env, **(env or {})}, stdin)
        self.processes.append(process)
        return process

    def close(self) -> None:
        for process in self.processes:
            process.kill()
        if WINE:
            shutil.rmtree(self.tesvan_folder, ignore_errors=True)

    # The fake outside programs.
    def use_fakes(self, ffmpeg_mode: str = "ok", *, gpu: Union[str, bytes, None] = None,
                  gpu_exit: Optional[int] = None, nvidia_smi: bool = True) -> "Agent":
        """TESVAN_FFMPEG names the fake FFmpeg in `ffmpeg_mode`; the fake nvidia-smi comes
        first on PATH (left out when not `nvidia_smi`) and prints `gpu`, exiting `gpu_exit`."""
        if WINE:
            # Wine puts WINEPATH in front of the Windows search path.
            if nvidia_smi:
                self.env["WINEPATH"] = wine_path(FAKE_BIN)
            else:
                self.env.pop("WINEPATH", None)
        else:
            self.env["PATH"] = f"{FAKE_BIN}:{self.base_path}" if nvidia_smi else self.base_path
        self.env["TESVAN_FFMPEG"] = self.arg(FAKE_FFMPEG)
        if WINE:
            for name, path in rtp_recordings().items():
                self.env[name] = self.arg(path)
        self.env["FAKE_FFMPEG_MODE"] = ffmpeg_mode
        self.env["FAKE_FFMPEG_LOG"] = self.arg(self.ffmpeg_log)
        self.env["FAKE_NVIDIA_SMI_LOG"] = self.arg(self.nvidia_smi_log)
        for name, value in (("FAKE_NVIDIA_SMI_OUTPUT", gpu), ("FAKE_NVIDIA_SMI_EXIT", gpu_exit)):
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value if isinstance(value, (str, bytes)) else str(value)
        return self

    def use_audio_stand_in(self) -> "Agent":
        """Under Wine, runs the program from a folder that also holds the audio system's stand-in, which
        plays a steady 440 Hz tone for any process; elsewhere the platform layer's stand-in does."""
        if WINE:
            self.binary = program_with_audio()
            overrides = self.env.get("WINEDLLOVERRIDES", "")
            self.env["WINEDLLOVERRIDES"] = f"{overrides};mmdevapi=n" if overrides else "mmdevapi=n"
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
        """The token protected for this user: with the Windows data protection under Wine; with
        the development build's stand-in otherwise (AES-256-GCM under this user's key file, laid
        out as magic, nonce, cipher text, tag)."""
        if WINE:
            return win32_tool("protect", input=plain)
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
        def executable(value):
            return self.canonical(value) if WINE and isinstance(value, Path) else str(value)

        games = {
            game_id: {"executable": executable(entry["executable"]), "title": entry.get("title", game_id),
                      "launch_args": list(entry.get("launch_args", [])),
                      "window_process": entry.get("window_process")}
            for game_id, entry in (installations or {}).items()
        }
        config = {"api_url": api_url, "machine_id": machine_id,
                  "agent_token_dpapi": base64.b64encode(self.protect(plain)).decode(), "installations": games}
        self.host_json.parent.mkdir(parents=True, exist_ok=True)
        self.host_json.write_text(json.dumps(config, indent=2, ensure_ascii=False))

    def reads_the_built_in_roots(self) -> None:
        """Lets the product build's first https request finish in time. That request reads the
        built-in root list, and the sanitizer's full unwinding at each allocation makes the reading
        take 8 s of the request's 15 (0.09 s in the program). Nothing in such a run needs whole stacks."""
        if SANITIZED:
            self.env["ASAN_OPTIONS"] = "fast_unwind_on_malloc=1"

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
    # Shown by pytest only when the test fails.
    for process in a.processes:
        for stream in ("stdout", "stderr"):
            print(f"--- {process.popen.args[0]} {stream}\n{process.lines_text(stream)[-6000:]}")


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
        end_process(xvfb, 10)
