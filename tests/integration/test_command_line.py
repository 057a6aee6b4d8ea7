"""The command line's streams and exit codes, and the final error report, seen from outside."""

import os
import subprocess

from conftest import BINARY


def test_no_arguments_shows_help_on_stderr(agent):
    r = agent.run()
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"Tesvano Windows host agent\n")
    assert b"Usage: TesvanoHost <COMMAND>" in r.stderr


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
        f"Error: No pairing found at {agent.host_json}. Run `TesvanoHost connect` first.\n"
        "\nCaused by:\n    No such file or directory (os error 2)\n"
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


def test_closed_output_pipes_do_not_kill_the_agent(agent, service):
    """A reader that went away loses the output; the exit code stays the command's own."""
    agent.use_fakes()
    for args, code in [(["list"], 1), (["--version"], 0), (["doctor"], 0)]:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run([str(BINARY), *args], env=agent.env, stdin=subprocess.DEVNULL, stdout=write_end,
                               stderr=write_end, timeout=30)
        finally:
            os.close(write_end)
        assert r.returncode == code, args
