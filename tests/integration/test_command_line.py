"""The command line's streams and exit codes, and the final error report, seen from outside."""
import json
import os
import subprocess

import pytest

from conftest import BINARY, WINE, wine_path
from fake_service import Answer


def test_no_arguments_shows_help_on_stderr(agent):
    r = agent.run()
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"Tesvano Windows host agent\n")
    # The name the program was started by, as on Windows: "TesvanoHost.exe" there.
    assert f"Usage: {BINARY.name} <COMMAND>".encode() in r.stderr


def test_help_and_version_on_stdout(agent):
    for args, start in [
        (["--version"], b"TesvanoHost 0.1.0\n"),
        (["--help"], b"Tesvano Windows host agent\n"),
        (["help", "add-game"], b"Approve a local executable for a rights-cleared game listing\n"),
    ]:
        r = agent.run(*args)
        assert (r.returncode, r.stderr) == (0, b""), args
        assert r.stdout.startswith(start), args


def test_usage_errors(agent):
    for args, first in [
        (["serve", "--version"], b"error: unexpected argument '--version' found\n"),
        (["Connect"], b"error: unrecognized subcommand 'Connect'\n"),
        (["add-game", "--game-id", "g"], b"error: the following required arguments were not provided:\n"),
        (["connect", "--api", "a", "--machine-id", "m", "--token", "t", "--token", "u"],
         b"error: the argument '--token <TOKEN>' cannot be used multiple times\n"),
    ]:
        r = agent.run(*args)
        assert r.returncode == 2, args
        assert r.stdout == b""
        assert r.stderr.startswith(first), (args, r.stderr)
        assert r.stderr.endswith(b"\n\nFor more information, try '--help'.\n")


def test_list_without_pairing_reports_the_error(agent):
    r = agent.run("list")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == (
        f"Error: No pairing found at {agent.arg(agent.host_json)}. Run `TesvanoHost connect` first.\n"
        # The folders are missing too: on Windows that is a missing path, not a missing file.
        f"\nCaused by:\n    {agent.os_error(3 if WINE else 2)}\n"
    )


def test_damaged_configuration_is_reported_and_left_alone(agent):
    agent.host_json.parent.mkdir(parents=True)
    for content, cause in [
        (b"", "EOF while parsing a value at line 1 column 0"),
        (b'{"api_url":"u","machine_id":"m"', "EOF while parsing an object at line 1 column 31"),
        (b'{"api_url":"u","machine_id":"m","agent_token_dpapi":"t","installations":null}',
         "invalid type: null, expected a map at line 1 column 76"),
    ]:
        agent.host_json.write_bytes(content)
        r = agent.run("list")
        assert r.returncode == 1
        assert r.stderr.decode() == f"Error: Host configuration is invalid\n\nCaused by:\n    {cause}\n"
        assert agent.host_json.read_bytes() == content
    agent.host_json.write_bytes(b'{"api_url":"u","machine_id":"m","agent_token_dpapi":"QUJ\\nD"}')
    r = agent.run("list")
    assert r.stderr == b"Error: Invalid symbol 10, offset 3.\n"


def test_arguments_beyond_ascii_round_trip(agent, service):
    machine, title = "maschine-\u00fc-\u6e38\u620f", "Spiel \u00e9\u00e8 \U0001f3ae"
    agent.use_fakes()
    r = agent.run(*agent.connect_args(service, machine_id=machine))
    assert (r.returncode, r.stderr) == (0, b""), r.stdout
    assert service.requests("machine")[0].path.lower() == "/host/machines/maschine-%c3%bc-%e6%b8%b8%e6%88%8f"
    game = agent.home / "Spi\u00eble \u6e38\u620f" / "Game \u00c9.exe"
    game.parent.mkdir()
    game.write_bytes(b"MZ")
    service.queue("installations", Answer(json={"id": "inst-\u00fc"}))
    r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game), "--title", title)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    stored = json.loads(agent.host_json.read_text(encoding="utf-8"))
    assert stored["machine_id"] == machine
    assert stored["installations"]["inst-\u00fc"]["title"] == title
    r = agent.run("list")
    assert r.stdout.decode() == f"Machine {machine}\ninst-\u00fc  {title}  {agent.canonical(game)}\n"


def test_argument_that_is_not_unicode_is_a_usage_error(agent):
    if WINE:
        # A Unix argument becomes valid UTF-16 under Wine; a Windows caller can hand over an
        # unpaired surrogate, which is what the program sees as a broken argument.
        from conftest import win32_tool_command
        r = agent.run(program=win32_tool_command("run", f'"{wine_path(BINARY)}" connect --api \\ud800 '
                                                        "--machine-id m --token t"))
    else:
        r = agent.run("connect", "--api", b"\xff", "--machine-id", "m", "--token", "t")
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n"), r.stderr
    assert r.stderr.endswith(b"\n\nFor more information, try '--help'.\n")


def test_closed_output_pipes_do_not_kill_the_agent(agent, service):
    """A reader that went away loses the output; the exit code stays the command's own."""
    agent.use_fakes()
    for args, code in [(["list"], 1), (["--version"], 0), (["doctor"], 0)]:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run(agent.command(*args), env=agent.env, stdin=subprocess.DEVNULL, stdout=write_end,
                               stderr=write_end, timeout=30)
        finally:
            os.close(write_end)
        assert r.returncode == code, args


@pytest.mark.skipif(WINE or os.geteuid() != 0, reason="needs root to run the Linux program as another user")
def test_a_runtime_that_cannot_start_its_threads_stops_with_101(agent):
    # A user allowed no more tasks than the main thread and the worker threads: the first thread that
    # cannot start is a worker with a limit of one task, a thread of the pool for blocking work with
    # a limit of one task more than there are workers (one per processor).
    for tasks in (1, os.cpu_count() + 1):
        r = subprocess.run(["prlimit", f"--nproc={tasks}", "setpriv", "--reuid=64999", "--regid=64999",
                            "--clear-groups", str(BINARY), "list"], env={**agent.env, "ASAN_OPTIONS": "detect_leaks=0"},
                           cwd="/", stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert (r.returncode, r.stdout) == (101, b""), (tasks, r)
        assert r.stderr == b"Failed building the Runtime: Resource temporarily unavailable (os error 11)\n", tasks
