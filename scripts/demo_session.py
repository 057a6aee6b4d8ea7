#!/usr/bin/python3
"""One whole local play session, driven from both ends: the local stand-in of the service, the
real program (connect, add-game, serve) and a headless WebRTC player, all in a network namespace
and on an X display of the demo's own. Started by scripts/demo.sh, which builds what is missing,
makes the private home folder and removes whatever is left when this ends.

Exit status: 0 when the session was played, 1 when a step failed, 2 when the demo cannot run
here, 130 when it was interrupted."""
import signal
import sys

# Started in the background by a shell, this process begins with Ctrl+C ignored: until the real
# handlers are in place (the imports below take a while), an interruption simply ends it.
for _signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, lambda signum, frame: sys.exit(130))

import argparse  # noqa: E402
import contextlib  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import struct  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Optional  # noqa: E402

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))

from conftest import BINARY, Agent  # noqa: E402  (BINARY: TESVAN_BINARY, else build/TesvanoHost)
from fake_service import Answer, FakeService  # noqa: E402
from private_network import PrivateNetwork, Xvfb  # noqa: E402
from webrtc_player import Player  # noqa: E402

GAME = BINARY.parent / "fixtures" / "fake_game"
MACHINE_ID = "demo-pc-0001"
TOKEN = "demo-token-made-up"
GAME_ID = "demo-game"
SESSION_ID = "demo-session-1"
PLAY_SECONDS = 10.0
# The whole run, set-up and cleanup included, never takes longer than this.
RUN_LIMIT = 300
CLEANUP_LIMIT = 60


def key(code: str, down: bool) -> dict:
    return {"type": "key", "code": code, "down": down}


def mouse(buttons: Optional[int] = None, x: Optional[float] = None, y: Optional[float] = None) -> dict:
    message = {"type": "mouse", "dx": 0, "dy": 0}
    if buttons is not None:
        message["buttons"] = buttons
    if x is not None:
        message.update(x=x, y=y)
    return message


# What the player sends on the "input" channel, and the start of the line the game logs for it.
INPUT = [
    (mouse(x=0.25, y=0.55), "motion "),
    (mouse(buttons=1), "button_press 1 "),
    (mouse(buttons=0), "button_release 1 "),
    *[(key(f"Key{c.upper()}", down), f"key_{'press' if down else 'release'} {c}") for c in "demo"
      for down in (True, False)],
    (mouse(x=0.6, y=0.4), "motion "),
]


class Interrupted(BaseException):
    pass


class Interruptions:
    """Ctrl+C (and SIGTERM, SIGHUP) raise Interrupted in the main thread, except while a program
    is being started and recorded: there it waits until the program can be ended again.

    The first one is also recorded, and only that one raises. Python drops an exception raised
    where nobody can take it (a handler that runs inside a finalizer, which the garbage collector
    may call in the main thread at any moment), so the steps look at the record as well before
    anything that would end the session as played: a lost raise is raised again there."""

    def __init__(self):
        self._holding = 0
        self.arrived: Optional[str] = None
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, self._arrived)

    def _record(self, signum) -> bool:
        """Records the first interruption; True for that one."""
        if self.arrived is not None:
            return False
        self.arrived = signal.Signals(signum).name
        return True

    def _arrived(self, signum, frame) -> None:
        if self._record(signum) and not self._holding:
            raise Interrupted(self.arrived)

    def check(self) -> None:
        """Raises Interrupted when an interruption has arrived and nothing is held."""
        if self.arrived is not None and not self._holding:
            raise Interrupted(self.arrived)

    def sleep(self, seconds: float) -> None:
        self.check()
        time.sleep(seconds)
        self.check()

    @contextlib.contextmanager
    def held(self):
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
        self.check()

    def ignore(self) -> None:
        """From now on an interruption is only recorded: the cleanup runs to its end."""
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, lambda signum, frame: self._record(signum))


class CannotRun(Exception):
    pass


class Failed(Exception):
    pass


class Console:
    """The demo's own lines and the program's, as they come, one at a time."""

    def __init__(self):
        self._lock = threading.Lock()

    def say(self, text: str = "") -> None:
        with self._lock:
            print(text, flush=True)

    def program(self, name: str, stream: str, line: str) -> None:
        self.say(f"  {name} {'|' if stream == 'stdout' else '!'} {line}")


class Follower(threading.Thread):
    """Shows serve's console lines, the messages the program sends to the service and the input
    the game receives."""

    def __init__(self, console: Console, process, events: Path):
        super().__init__(name="demo-follower", daemon=True)
        self.console = console
        self.process = process
        self.events = events
        self.conn = None
        self._seen = {"stdout": 0, "stderr": 0, "ws": 0, "events": 0}
        self._ended = threading.Event()

    def run(self) -> None:
        while not self._ended.wait(0.05):
            self.flush()

    def flush(self) -> None:
        for stream in ("stdout", "stderr"):
            lines = self.process.lines(stream)
            for line in lines[self._seen[stream]:]:
                self.console.program("serve", stream, line)
            self._seen[stream] = len(lines)
        if self.conn is not None:
            messages = self.conn.messages
            for m in messages[self._seen["ws"]:]:
                if m.envelope is not None:
                    self.console.say(f"  service <- {describe(m.envelope)}")
            self._seen["ws"] = len(messages)
        try:
            events = self.events.read_text().splitlines()
        except FileNotFoundError:
            events = []
        for line in events[self._seen["events"]:]:
            self.console.say(f"  game  > {line}")
        self._seen["events"] = len(events)

    def stop(self) -> None:
        self._ended.set()
        self.join(5)
        self.flush()


def describe(envelope: dict) -> str:
    payload = envelope.get("payload")
    kind = envelope["type"]
    if kind == "answer":
        return f"answer ({len(payload.get('sdp', ''))} bytes of SDP)"
    if kind == "ice":
        return f"ice {payload.get('candidate')}"
    if kind == "status":
        return f"status {payload.get('status')}"
    return json.dumps(envelope)


class DemoPlayer(Player):
    """The test player, keeping the latest decoded picture and counting the audio it decoded."""

    def __init__(self, *args):
        super().__init__(*args)
        self.last_frame = None
        self.last_frame_at: Optional[float] = None
        self.audio_seconds = 0.0

    async def _receive(self, track):
        await super()._receive(_Watched(track, self))


class _Watched:
    def __init__(self, track, player: DemoPlayer):
        self._track = track
        self._player = player
        self.kind = track.kind

    async def recv(self):
        frame = await self._track.recv()
        if self.kind == "video":
            self._player.last_frame = frame
            self._player.last_frame_at = time.monotonic()
        else:
            self._player.audio_seconds += frame.samples / frame.sample_rate
        return frame


def write_png(path: Path, rgb) -> None:
    """An 8-bit RGB PNG of a height x width x 3 array, written whole or not at all."""
    height, width, _ = rgb.shape
    rows = b"".join(b"\x00" + rgb[y].tobytes() for y in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    partial.write_bytes(data)
    partial.replace(path)


def delivered(events: list[str]) -> list[Optional[str]]:
    """For each message of INPUT, the game's line that answers it, in order (None: not seen)."""
    found: list[Optional[str]] = []
    at = 0
    for _, start in INPUT:
        line = None
        for i in range(at, len(events)):
            if events[i].startswith(start):
                line, at = events[i], i + 1
                break
        found.append(line)
    return found


class Demo:
    def __init__(self, home: Path, png: Path, interruptions: Interruptions):
        self.home = home
        self.held = interruptions.held
        self.check = interruptions.check
        self.sleep = interruptions.sleep
        self.png = png
        self.console = Console()
        self.say = self.console.say
        self.network: Optional[PrivateNetwork] = None
        self.xvfb: Optional[Xvfb] = None
        self.service: Optional[FakeService] = None
        self.agent: Optional[Agent] = None
        self.serve = None
        self.follower: Optional[Follower] = None
        self.player: Optional[DemoPlayer] = None
        self.events = home / "game-events.log"
        self.report: list[tuple[str, str]] = []

    # The steps.
    def run(self) -> None:
        self.check()
        self.say("== TesvanoHost demo: one local play session")
        with self.held():
            self.network = PrivateNetwork()
            self.network.enter()
        self.say("   network namespace of its own: lo and 127.0.0.2 only")
        try:
            with self.held():
                self.xvfb = Xvfb(1280, 800)
        except RuntimeError as e:
            raise CannotRun(f"{e} (Xvfb could not open a display)") from None
        self.say(f"   private X display {self.xvfb.display}, private home {self.home}")
        try:
            with self.held():
                self.service = FakeService(machine_id=MACHINE_ID, token=TOKEN, name="demo-service")
                self.service.start()
        except OSError as e:
            raise CannotRun(f"the stand-in service could not listen on 127.0.0.1: {e}") from None
        # The service counts a session as running while the heartbeat names one.
        def heartbeat(request) -> Answer:
            body = request.json
            active = isinstance(body, dict) and body.get("sessionId") is not None
            return Answer(json={"signalingConnected": True, "sessionActive": active})

        self.service.set_default("heartbeat", heartbeat)
        self.say(f"   stand-in service at {self.service.url}")

        self.agent = Agent(self.home)
        self.agent.use_fakes()
        self.agent.env["DISPLAY"] = self.xvfb.display
        game = self.home / "games" / "demo-game.exe"
        game.parent.mkdir()
        shutil.copy(GAME, game)
        self.command("connect", "--api", self.service.url, "--machine-id", MACHINE_ID, "--token", TOKEN)
        out = self.command("add-game", "--game-id", GAME_ID, "--exe", str(game), "--title", "Demo Game",
                           "--launch-arg", "--demo", "--launch-arg", "--events", "--launch-arg", str(self.events))
        installation = out.strip().rsplit(" ", 1)[-1].rstrip(".")

        self.say("$ TesvanoHost serve")
        with self.held():
            self.serve = self.agent.start("serve")
            self.follower = Follower(self.console, self.serve, self.events)
            self.follower.start()
        conn = self.service.next_connection(timeout=60)
        self.follower.conn = conn
        self.play(conn, installation)
        self.end_serve()

    def check(self) -> None:
        why = PrivateNetwork.why_unavailable()
        if why:
            raise CannotRun(why)
        for path, what in ((BINARY, "the program"), (GAME, "the demo game")):
            if not path.is_file():
                raise CannotRun(f"{what} is not built ({path} is missing)")
        if shutil.which("Xvfb") is None:
            raise CannotRun("Xvfb is not installed (Debian package xvfb)")

    def command(self, *args) -> str:
        self.say("$ " + shlex.join(["TesvanoHost", *args]))
        with self.held():
            r = self.agent.run(*args, timeout=60)
        for stream, text in (("stdout", r.stdout), ("stderr", r.stderr)):
            for line in text.decode("utf-8", "replace").splitlines():
                self.console.program(args[0], stream, line)
        if r.returncode != 0:
            raise Failed(f"TesvanoHost {args[0]} exited with {r.returncode}")
        return r.stdout.decode()

    def status(self, conn, status: str, timeout: float) -> None:
        got = conn.next_envelope("status", timeout=timeout)
        if got["payload"] != {"status": status}:
            raise Failed(f"the program said {got['payload']} where the service waits for {status!r}")

    def play(self, conn, installation: str) -> None:
        self.say(f"player: session_start {SESSION_ID} for installation {installation}")
        conn.send_envelope("session_start", SESSION_ID, {"installationId": installation, "iceServers": []})
        self.status(conn, "host_connected", 30)
        self.status(conn, "game_launched", 60)
        with self.held():
            self.player = player = DemoPlayer(conn, SESSION_ID)
        sdp, candidates = player.make_offer()
        self.say(f"player: offer ({len(sdp)} bytes of SDP), then {len(candidates)} ICE candidate(s) trickled")
        player.send_offer(sdp)
        player.send_candidates(candidates)
        player.follow()
        conn.next_envelope("answer", timeout=30)
        self.status(conn, "player_connected", 30)
        self.status(conn, "active", 30)
        player.wait_for(lambda: player.first_frame_at is not None, "the first video frame", timeout=30)
        self.say(f"player: first frame decoded; playing for {PLAY_SECONDS:.0f} s")
        playing_until = player.first_frame_at + PLAY_SECONDS

        player.wait_channel_open(timeout=30)
        self.sleep(max(0.0, min(2.0, playing_until - time.monotonic())))
        self.say(f"player: {len(INPUT)} key and mouse messages on the \"input\" channel (types \"demo\", clicks)")
        for message, _ in INPUT:
            player.send_input(message)
            self.sleep(0.15)
        deadline = time.monotonic() + 15
        while None in delivered(self.game_events()) and time.monotonic() < deadline:
            self.sleep(0.05)
        self.sleep(max(0.0, playing_until - time.monotonic()))

        frames, audio = len(player.video_sizes), player.audio_seconds
        first, last = player.first_frame_at, player.last_frame_at
        sizes = sorted(set(player.video_sizes))
        picture = player.last_frame
        tone = player.tone_frequency() if player.audio_samples else None
        self.check()
        self.say("player: \"stop\" on the input channel")
        player.send_input({"type": "stop"})
        stop = conn.next_envelope("stop", timeout=20)
        self.serve.wait_line(f"Session {SESSION_ID} ended", stream="stdout", timeout=20)
        ended = self.service.next_request("session_end", timeout=20)
        player.close()
        self.player = None

        reason = stop.get("payload", {}).get("reason")
        told = (ended.json or {}).get("reason") if isinstance(ended.json, dict) else None
        rate = (frames - 1) / (last - first) if frames > 1 and last > first else 0.0
        answer = player.answer_at - player.offer_sent_at
        self.report += [
            ("offer -> answer", f"{answer * 1000:.0f} ms"),
            ("offer -> first frame", f"{(first - player.offer_sent_at) * 1000:.0f} ms"),
            ("frames decoded", f"{frames} in {last - first:.1f} s ({rate:.1f} fps), "
                               f"{', '.join(f'{w}x{h}' for w, h in sizes)}"),
            ("audio received", f"{audio:.1f} s of Opus" + (f", strongest tone {tone:.0f} Hz" if tone else "")),
        ]
        lines = delivered(self.game_events())
        got = [line for line in lines if line is not None]
        self.report.append(("input delivered", f"{len(got)} of {len(INPUT)} messages reached the game"))
        self.report.append(("session end", f"{reason} (the service was told {told!r})"))
        self.check()
        if picture is not None:
            write_png(self.png, picture.to_ndarray(format="rgb24"))
        if frames == 0:
            raise Failed("the player decoded no video frame")
        if len(got) != len(INPUT):
            raise Failed(f"only {len(got)} of {len(INPUT)} input messages reached the game")

    def game_events(self) -> list[str]:
        try:
            return self.events.read_text().splitlines()
        except FileNotFoundError:
            return []

    def end_serve(self) -> None:
        self.check()
        self.say("demo: Ctrl+C to serve, as a person at its console would")
        self.service.next_request("heartbeat", timeout=15)
        self.serve.wait_idle(timeout=15)
        self.serve.interrupt()
        code = self.serve.wait(timeout=30)
        self.follower.stop()
        flags = [r.json.get("hostingEnabled") for r in self.service.requests("machine")
                 if isinstance(r.json, dict) and "hostingEnabled" in r.json]
        unavailable = flags[-1:] == [False]
        self.report.append(("serve", f"exit {code}; the machine was "
                                     f"{'marked unavailable' if unavailable else 'NOT marked unavailable'}"))
        self.report.append(("picture of the last frame", str(self.png.resolve())))
        self.check()
        self.say()
        self.say("== Report")
        for name, value in self.report:
            self.say(f"{name:<27}{value}")
        if code != 0 or not unavailable:
            raise Failed("serve did not end as Ctrl+C should end it")

    # The end, in any case.
    def cleanup(self) -> None:
        steps = [
            ("the player", lambda: self.player and self.player.close()),
            ("serve", self.stop_serve),
            ("the other programs", lambda: self.agent and self.agent.close()),
            ("the follower", lambda: self.follower and self.follower.stop()),
            ("the X server", lambda: self.xvfb and self.xvfb.stop()),
            ("the stand-in service", lambda: self.service and self.service.stop()),
            ("the network namespace", lambda: self.network and self.network.leave()),
        ]
        for what, step in steps:
            try:
                step()
            except BaseException as e:  # noqa: BLE001 - every step runs whatever the others did
                self.say(f"demo: could not end {what}: {e!r}")

    def stop_serve(self) -> None:
        if self.serve is None or self.serve.poll() is not None:
            return
        # Ends serve as a person at the console would, with Ctrl+C, which marks the machine
        # unavailable. serve takes Ctrl+C only while it waits, so this first waits for its start-up
        # checks to end.
        try:
            self.serve.wait_idle(timeout=15)
        except TimeoutError:
            pass
        self.serve.interrupt()
        try:
            self.say(f"demo: serve ended on Ctrl+C with exit {self.serve.wait(timeout=20)}")
        except TimeoutError:
            self.say("demo: serve did not end on Ctrl+C; killed")
            self.serve.kill()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", type=Path, required=True, help="an empty private home folder")
    parser.add_argument("--png", type=Path, required=True, help="where the picture of a decoded frame goes")
    args = parser.parse_args()

    interruptions = Interruptions()

    def overdue(signum, frame):
        raise TimeoutError(f"the demo did not finish in {RUN_LIMIT} s")

    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(RUN_LIMIT)

    demo = Demo(args.home, args.png, interruptions)
    code = 1
    try:
        demo.run()
        # An interruption whose exception was lost still ends the demo as interrupted.
        interruptions.check()
        code = 0
    except CannotRun as e:
        print(f"demo: cannot run here: {e}", file=sys.stderr, flush=True)
        code = 2
    except Interrupted as e:
        print(f"demo: interrupted ({e}); ending everything it started", file=sys.stderr, flush=True)
        code = 130
    except Exception as e:  # noqa: BLE001 - every failure ends in the cleanup and a message
        print(f"demo: failed: {e}", file=sys.stderr, flush=True)
    finally:
        # The cleanup is not interrupted again, and is bounded by itself.
        interruptions.ignore()

        def cleanup_overdue(signum, frame):
            raise TimeoutError(f"the cleanup did not finish in {CLEANUP_LIMIT} s")

        signal.signal(signal.SIGALRM, cleanup_overdue)
        signal.alarm(CLEANUP_LIMIT)
        demo.cleanup()
        signal.alarm(0)
    if code == 0 and interruptions.arrived:
        print(f"demo: interrupted ({interruptions.arrived}) while ending", file=sys.stderr, flush=True)
        code = 130
    return code


if __name__ == "__main__":
    sys.exit(main())
