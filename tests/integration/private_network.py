"""A network namespace of the test process's own that holds only loopback-range addresses, and
an X server inside it.

libnice ignores interfaces flagged as loopback, so the namespace also gets a veth pair carrying
127.0.0.2: ICE then finds that address and nothing that leaves the machine. The fake service,
the agent, the player and the X server all run inside it (X clients try abstract sockets first,
and those are per network namespace).

Run as a program, it starts a command inside such a namespace, with TESVAN_PRIVATE_NETWORK=1 in its
environment; the tests it runs then use that namespace instead of making their own (the Windows
program's tests: Wine's services must start in the namespace the program runs in).

    python3 private_network.py COMMAND [ARGUMENT...]"""
import ctypes
import os
import subprocess
import sys
from typing import Optional

import pytest

CLONE_NEWNET = 0x40000000


def end_process(process: subprocess.Popen, timeout: float) -> None:
    """Asks a process the test started to end, and kills it when it has not within `timeout` seconds."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)

_SETUP = (
    ["ip", "link", "set", "lo", "up"],
    ["ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1"],
    ["ip", "link", "set", "tv0", "up"],
    ["ip", "link", "set", "tv1", "up"],
    ["ip", "addr", "add", "127.0.0.2/32", "dev", "tv0"],
)


class PrivateNetwork:
    """Moves the calling thread (and every thread and process it starts later) into a new
    network namespace; leave() moves it back."""

    def __init__(self):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._original: Optional[int] = None

    @staticmethod
    def already_inside() -> bool:
        return os.environ.get("TESVAN_PRIVATE_NETWORK") == "1"

    @staticmethod
    def why_unavailable() -> Optional[str]:
        if PrivateNetwork.already_inside():
            return None
        if os.geteuid() != 0:
            return "a network namespace of its own needs root"
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            return "network namespaces are not available"
        return None

    def enter(self) -> None:
        if self.already_inside():
            return
        self._original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if self._libc.unshare(CLONE_NEWNET) != 0:
            errno = ctypes.get_errno()
            os.close(self._original)
            self._original = None
            raise OSError(errno, os.strerror(errno))
        for command in _SETUP:
            subprocess.run(command, check=True, capture_output=True, timeout=10)

    def leave(self) -> None:
        if self._original is None:
            return
        self._libc.setns(self._original, CLONE_NEWNET)
        os.close(self._original)
        self._original = None


class Xvfb:
    """An X server on a display number of its own choosing."""

    def __init__(self, width: int = 1280, height: int = 800):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.process.kill()
            self.process.wait(5)
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self) -> None:
        end_process(self.process, 5)


@pytest.fixture(scope="module")
def network():
    """The module's tests run in a private network (import it with `display` into the module)."""
    net = PrivateNetwork()
    net.enter()
    try:
        yield net
    finally:
        net.leave()


@pytest.fixture(scope="module")
def display(network):
    """An X server inside the private network; yields its DISPLAY value (None for the Windows
    program, whose windows are Wine's own, with no display)."""
    from conftest import WINE
    if WINE:
        yield None
        return
    x = Xvfb(1280, 800)
    yield x.display
    x.stop()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ.pop("TESVAN_PRIVATE_NETWORK", None)
    PrivateNetwork().enter()
    os.environ["TESVAN_PRIVATE_NETWORK"] = "1"
    os.execvp(sys.argv[1], sys.argv[1:])
