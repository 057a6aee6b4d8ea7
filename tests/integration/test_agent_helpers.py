"""The agent fixture's helpers: a configuration the agent reads, and background runs."""
import re
import sys

import pytest

from conftest import Agent, linux_only

pytestmark = linux_only("it tests the fixture's Linux data-protection stand-in and background runs of "
                        "Python helpers")

# Prints a line on each stream, then waits for SIGINT; exits 130 after it.
WAITS_FOR_SIGINT = r"""
import signal, sys, time
def on_int(*_):
    print("got interrupt", flush=True)
    sys.exit(130)
signal.signal(signal.SIGINT, on_int)
print("out line", flush=True)
print("ready on stderr", file=sys.stderr, flush=True)
time.sleep(60)
"""


def test_written_configuration_is_read_by_the_agent(agent, service):
    agent.point_at(service, installations={
        "inst-2": {"executable": "/games/b.exe", "title": "B", "launch_args": ["-w"], "window_process": "b.exe"},
        "inst-1": {"executable": "/games/a.exe"},
    })
    r = agent.run("list")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"Machine machine-1\ninst-1  inst-1  /games/a.exe\ninst-2  B  /games/b.exe\n"

    # Rewriting keeps this user's key; a key of another user makes the token unreadable.
    key = agent.protection_key.read_bytes()
    agent.point_at(service, machine_id="m\u00e9", token="t\u00e9\u00df")
    assert agent.protection_key.read_bytes() == key
    assert agent.run("list").stdout == "Machine m\u00e9\n".encode()
    agent.protection_key.write_bytes(bytes(32))
    r = agent.run("list")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: Could not read pairing token in this Windows account.")


def test_connect_arguments_name_the_service(agent, service):
    assert agent.connect_args(service) == ["connect", "--api", service.url, "--machine-id", "machine-1",
                                           "--token", "test-token"]
    assert agent.connect_args(service, token="x")[-1] == "x"


def test_background_run_lines_interrupt_and_exit(agent):
    p = agent.start(program=[sys.executable, "-c", WAITS_FOR_SIGINT])
    assert p.wait_line("ready") == "ready on stderr"
    assert p.wait_line(re.compile(r"^out"), stream="stdout") == "out line"
    assert p.poll() is None
    p.interrupt()
    assert p.wait() == 130
    assert p.stdout == b"out line\ngot interrupt\n"
    assert p.lines("stderr") == ["ready on stderr"]
    # Lines are returned once; the next wait looks further on and stops at the stream's end.
    with pytest.raises(TimeoutError, match="the stream ended"):
        p.wait_line("out line", stream="stdout", timeout=30)
    assert p.wait_line(lambda line: "interrupt" in line, stream="stdout") == "got interrupt"


def test_background_runs_are_bounded_and_killed_at_the_end(tmp_path):
    helper = Agent(tmp_path)
    p = helper.start(program=[sys.executable, "-c", WAITS_FOR_SIGINT])
    p.wait_line("ready")
    with pytest.raises(TimeoutError):
        p.wait_line("never printed", timeout=0.2)
    with pytest.raises(TimeoutError, match="still running"):
        p.wait(timeout=0.2)
    helper.close()
    assert p.poll() == -9
