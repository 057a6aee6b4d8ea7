"""connect, add-game, off and list against the fake service."""
import base64
import json

from conftest import WINE, linux_only, win32_tool, wine_user
from fake_service import Answer

PAIRED = b"PC paired. Use `TesvanoHost add-game`, then `TesvanoHost serve`.\n"


def make_game(agent, name="game.exe"):
    path = agent.home / "games" / name
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(b"MZ")
    return path


def test_connect_sends_the_summary_and_stores_the_pairing(agent, service):
    agent.use_fakes(gpu="NVIDIA Test GPU\r\nSecond GPU\n")
    r = agent.run(*agent.connect_args(service, api_url=service.url + "///"),
                  env={"PROCESSOR_IDENTIFIER": "Test CPU Family 6"})
    # Wine gives every Windows program the processor's own identifier.
    cpu = wine_user().processor if WINE else "Test CPU Family 6"
    assert (r.returncode, r.stdout, r.stderr) == (0, PAIRED, b"")
    [req] = service.requests("machine")
    assert req.method == "PATCH"
    assert req.path == "/host/machines/machine-1"
    body = json.loads(req.body)
    assert list(body) == ["cpu", "gpu", "ramGb"]
    assert body["gpu"] == "NVIDIA Test GPU" and body["cpu"] == cpu
    assert isinstance(body["ramGb"], int) and body["ramGb"] >= 1
    assert req.body == json.dumps(body, separators=(",", ":")).encode()
    assert req.authorization == b"Bearer test-token"
    assert req.headers["content-type"] == "application/json"
    assert req.headers["accept"] == "*/*"
    assert "user-agent" not in req.headers

    stored = json.loads(agent.host_json.read_text())
    assert stored["api_url"] == service.url
    assert stored["installations"] == {}
    assert b"test-token" not in agent.host_json.read_bytes()
    if WINE:
        # The token is protected for the Windows user, and only for that.
        blob = base64.b64decode(stored["agent_token_dpapi"])
        assert win32_tool("unprotect", input=blob) == b"test-token"
    r = agent.run("list")
    assert (r.returncode, r.stdout) == (0, b"Machine machine-1\n")


def test_refused_pairing_leaves_the_configuration_untouched(agent, service):
    agent.use_fakes()
    assert agent.run(*agent.connect_args(service)).returncode == 0
    before = agent.host_json.read_bytes()
    for answer, report in [
        (Answer(404, json={}), "Error: Pairing failed. Check the machine ID, token, and API address.\n\nCaused by:\n"
                               f"    HTTP status client error (404 Not Found) for url ({service.url}/host/machines/other)\n"),
        (Answer(200, body=b""), f"Error: error decoding response body\n\nCaused by:\n"
                                "    EOF while parsing a value at line 1 column 0\n"),
    ]:
        service.queue("machine", answer)
        r = agent.run(*agent.connect_args(service, machine_id="other"))
        assert r.returncode == 1
        assert r.stderr.decode() == report
        assert agent.host_json.read_bytes() == before


def test_connect_refuses_blank_credentials_without_a_request(agent, service):
    r = agent.run(*agent.connect_args(service, machine_id="   "))
    assert (r.returncode, r.stderr) == (1, b"Error: Machine ID and token are required\n")
    assert service.requests() == []


def test_connect_keeps_installations_only_for_the_same_machine(agent, service):
    agent.use_fakes()
    game = make_game(agent)
    agent.point_at(service, installations={"inst-9": {"executable": game, "title": "Old"}})
    assert agent.run(*agent.connect_args(service)).returncode == 0
    assert list(json.loads(agent.host_json.read_text())["installations"]) == ["inst-9"]
    assert agent.run(*agent.connect_args(service, machine_id=" machine-2 ")).returncode == 0
    stored = json.loads(agent.host_json.read_text())
    assert stored["installations"] == {} and stored["machine_id"] == " machine-2 "


def test_connect_overwrites_a_damaged_configuration(agent, service):
    agent.use_fakes()
    agent.host_json.parent.mkdir(parents=True)
    agent.host_json.write_bytes(b"{ damaged")
    r = agent.run(*agent.connect_args(service))
    assert (r.returncode, r.stderr) == (0, b"")
    assert json.loads(agent.host_json.read_text())["machine_id"] == "machine-1"


def test_add_game_registers_and_stores(agent, service):
    game = make_game(agent, "Space Game.EXE")
    agent.point_at(service)
    service.queue("installations", Answer(json={"id": "inst-7"}), Answer(json={"installation": {"id": "inst-7"}}))
    r = agent.run("add-game", "--game-id", "g1", "--exe", agent.arg(game), "--launch-arg", "--x", "--launch-arg=-y",
                  "--window-process", "  Game-Win64.EXE ")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Game approved locally as installation inst-7.\n", b"")
    req = service.requests("installations")[0]
    assert (req.method, req.path) == ("POST", "/host/machines/machine-1/installations")
    assert req.body == (b'{"controllerSupported":true,"enabled":true,"gameId":"g1","keyboardSupported":true,'
                        b'"mouseSupported":true,"type":"executable"}')
    inst = json.loads(agent.host_json.read_text())["installations"]["inst-7"]
    assert inst == {"executable": agent.canonical(game), "title": "Space Game", "launch_args": ["--x", "-y"],
                    "window_process": "Game-Win64.EXE"}

    # The same id again replaces the entry.
    r = agent.run("add-game", "--game-id", "g1", "--exe", agent.arg(game), "--title", "")
    assert r.returncode == 0
    inst = json.loads(agent.host_json.read_text())["installations"]["inst-7"]
    assert inst["title"] == "" and inst["launch_args"] == [] and inst["window_process"] is None
    r = agent.run("list")
    assert r.stdout.decode() == f"Machine machine-1\ninst-7    {agent.canonical(game)}\n"


def test_add_game_checks_before_any_request(agent, service):
    agent.point_at(service)
    game = make_game(agent)
    missing = agent.home / "games" / "missing.exe"
    for args, first_line in [
        (["--exe", agent.arg(missing)], f"Error: Game EXE not found: {agent.arg(missing)}"),
        (["--exe", agent.arg(game), "--window-process", "game"],
         "Error: Window process must be a Windows .exe name, such as VALORANT-Win64-Shipping.exe"),
    ]:
        r = agent.run("add-game", "--game-id", "g", *args)
        assert r.returncode == 1
        assert r.stderr.decode().splitlines()[0] == first_line
    assert service.requests() == []


def test_add_game_failures_store_nothing(agent, service):
    game = make_game(agent)
    agent.point_at(service)
    before = agent.host_json.read_bytes()
    for answer, report in [
        (Answer(403, json={}), "Error: Game registration failed. The game must be rights-cleared and approved.\n"),
        (Answer(json={"installation": {"id": 7}, "id": "abc"}), "Error: API did not return an installation ID\n"),
        (Answer(json=[]), "Error: API did not return an installation ID\n"),
    ]:
        service.queue("installations", answer)
        r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game))
        assert r.returncode == 1
        assert r.stderr.decode().startswith(report)
        assert agent.host_json.read_bytes() == before


def test_off(agent, service):
    agent.point_at(service)
    r = agent.run("off")
    assert (r.returncode, r.stdout) == (0, b"Hosting disabled. Any active session will stop.\n")
    [req] = service.requests("machine")
    assert (req.method, req.body) == ("PATCH", b'{"hostingEnabled":false}')
    service.queue("machine", Answer(500, json={}))
    r = agent.run("off")
    assert r.returncode == 1
    assert r.stderr.decode() == (f"Error: HTTP status server error (500 Internal Server Error) for url "
                                 f"({service.url}/host/machines/machine-1)\n")


def test_token_never_shown(agent, service):
    secret = "s3cr3t-Token-value"
    agent.point_at(service, token=secret)
    for answer in [Answer(401, json={}), Answer.drop()]:
        service.queue("machine", answer)
        r = agent.run("off")
        assert r.returncode == 1
        assert secret.encode() not in r.stdout + r.stderr
    agent.use_fakes()
    for api, answer in [(service.url, Answer(200, body=b"not json")), ("ftp://x", None)]:
        if answer:
            service.queue("machine", answer)
        r = agent.run(*agent.connect_args(service, api_url=api, token=secret))
        assert r.returncode == 1
        assert secret.encode() not in r.stdout + r.stderr


def test_bearer_is_not_sent_to_another_port(agent, service, other_service):
    agent.point_at(service)
    service.queue("machine", Answer.redirect(other_service.url_for("/host/machines/machine-1"), status=307))
    r = agent.run("off")
    assert r.returncode == 0, r.stderr
    [first] = service.requests("machine")
    [moved] = other_service.requests("machine")
    assert first.authorization == b"Bearer test-token"
    assert "authorization" not in moved.headers


def test_self_signed_https_is_refused(agent, https_service):
    agent.reads_the_built_in_roots()
    agent.point_at(https_service)
    r = agent.run("off")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: error sending request for url ({https_service.url}/host/machines/machine-1)".encode())
    assert b"certificate" in r.stderr
    assert https_service.requests() == [], "refused before any request"


def test_token_with_a_line_feed_fails_before_any_traffic(agent, service):
    agent.point_at(service, token="bad\ntoken")
    r = agent.run("off")
    assert r.returncode == 1
    assert r.stderr == b"Error: builder error\n\nCaused by:\n    failed to parse header value\n"
    assert service.requests() == []


def test_slow_and_huge_answers_end_with_an_error(agent, service):
    agent.point_at(service)
    service.queue("machine", Answer.huge(64 * 1024 * 1024))
    r = agent.run("off", timeout=40)
    assert r.returncode == 0, r.stderr  # the body of the disable answer is not read

    game = make_game(agent)
    service.queue("installations", Answer.huge(64 * 1024 * 1024))
    r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game), timeout=40)
    assert r.returncode == 1
    assert r.stderr == b"Error: error decoding response body\n\nCaused by:\n    response body is too large\n"

    service.queue("installations", Answer.trickle(b'{"id":"x"}', interval=5.0))
    r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game), timeout=40)
    assert r.returncode == 1
    assert r.stderr.endswith(b"\n\nCaused by:\n    operation timed out\n")


def _numbered_installations(service, delay=0.0):
    """Answers every registration with a new installation id."""
    count = iter(range(1000))
    service.set_default("installations", lambda req: Answer(json={"id": f"inst-{next(count):03}"}, delay=delay))


def test_parallel_commands_keep_every_installation(agent, service):
    agent.use_fakes()
    game = make_game(agent)
    agent.point_at(service)
    # The delay makes the runs overlap between their load and their save.
    _numbered_installations(service, delay=0.05)
    runs = 12
    for round_ in range(2):
        procs = [agent.start("add-game", "--game-id", f"g{i}", "--exe", agent.arg(game)) for i in range(runs)]
        # A connect of the same machine keeps the approved games, so it must not drop one either.
        procs.append(agent.start(*agent.connect_args(service)))
        for p in procs:
            assert p.wait(30) == 0, p.stderr
        stored = json.loads(agent.host_json.read_text())
        assert sorted(stored["installations"]) == [f"inst-{i:03}" for i in range((round_ + 1) * runs)]
        assert agent.run("list").returncode == 0


def test_save_never_follows_a_planted_temporary_file(agent, service):
    game = make_game(agent)
    agent.point_at(service)
    _numbered_installations(service)
    victim = agent.home / "victim.txt"
    victim.write_bytes(b"keep me")
    temp = agent.host_json.with_name("host.json.tmp")
    # A Unix symbolic link is not a Windows one, and Wine deletes and creates through it in ways
    # Windows would not, so under Wine the test plants only the stale file.
    for planted in ("stale file",) if WINE else ("link", "stale file"):
        if planted == "link":
            temp.symlink_to(victim)
        else:
            temp.write_bytes(b"x" * 100_000)
        r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game))
        assert (r.returncode, r.stderr) == (0, b""), planted
        assert victim.read_bytes() == b"keep me"
        assert not temp.exists() and not temp.is_symlink()
        assert agent.run("list").returncode == 0


def test_service_texts_cannot_forge_console_lines(agent, service):
    game = make_game(agent)
    agent.point_at(service)
    service.queue("installations", Answer(json={"id": "x\nForged line\x1b[2K\x07"}))
    r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game))
    assert r.stdout == b"Game approved locally as installation x\\nForged line\\u{1b}[2K\\u{7}.\n"
    r = agent.run("list")
    assert r.stdout == f"Machine machine-1\nx\\nForged line\\u{{1b}}[2K\\u{{7}}  game  {agent.canonical(game)}\n".encode()


def test_ids_stay_one_path_segment(agent, service):
    game = make_game(agent)
    for machine_id, segment in [
        ("x/../y", "x%2F..%2Fy"),
        ("../../admin", "..%2F..%2Fadmin"),
        ("..", "%2E%2E"),
        ("m#frag", "m%23frag"),
        ("a b?c=d&e", "a%20b%3Fc%3Dd%26e"),
        ("caf\u00e9", "caf%C3%A9"),
        ("%2e%2E", "%252e%252E"),
    ]:
        service.machine_id = machine_id
        agent.point_at(service)
        assert agent.run("off").returncode == 0, machine_id
        assert agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game)).returncode == 0, machine_id
        patch, post = service.requests()[-2:]
        assert (patch.route, patch.path) == ("machine", f"/host/machines/{segment}"), machine_id
        assert (post.route, post.path) == ("installations", f"/host/machines/{segment}/installations"), machine_id
        assert patch.params["machine_id"] == machine_id


def test_damaged_token_blob_is_refused(agent, service):
    agent.point_at(service)
    config = json.loads(agent.host_json.read_text())
    blob = bytearray(base64.b64decode(config["agent_token_dpapi"]))
    blob[-1] ^= 0x01
    config["agent_token_dpapi"] = base64.b64encode(bytes(blob)).decode()
    agent.host_json.write_text(json.dumps(config))
    r = agent.run("list")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: Could not read pairing token in this Windows account."), r.stderr
    assert b"test-token" not in r.stdout + r.stderr


def test_redirects_turn_requests_into_plain_gets_or_repeat_them(agent, service, other_service):
    game = make_game(agent)
    agent.point_at(service)
    status_url = service.url_for("/host/machines/machine-1/agent-status")
    service.set_default("agent_status", Answer(json={"id": "moved-1", "hostingEnabled": True}))
    for status in (301, 302, 303):
        service.queue("machine", Answer.redirect(status_url, status=status))
        service.queue("installations", Answer.redirect(status_url, status=status))
        assert agent.run("off").returncode == 0, status
        r = agent.run("add-game", "--game-id", "g", "--exe", agent.arg(game))
        assert r.stdout == b"Game approved locally as installation moved-1.\n", (status, r.stderr)
        for moved in service.requests("agent_status")[-2:]:
            assert (moved.method, moved.body) == ("GET", b""), status
            assert "content-type" not in moved.headers and "content-length" not in moved.headers, status
            # The redirect stays on the same host and port, so the bearer is sent along.
            assert moved.authorization == b"Bearer test-token"
    # 307 and 308 repeat the request with its body.
    for status in (307, 308):
        service.queue("machine", Answer.redirect(other_service.url_for("/host/machines/machine-1"), status=status))
        assert agent.run("off").returncode == 0, status
        moved = other_service.requests("machine")[-1]
        assert (moved.method, moved.body) == ("PATCH", b'{"hostingEnabled":false}'), status
        assert moved.headers["content-type"] == "application/json"
        assert "authorization" not in moved.headers
