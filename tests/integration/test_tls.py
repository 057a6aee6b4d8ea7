"""The product's path over TLS: https and wss against the fake service, with the test build
of the agent that trusts only the test certification authority made by scripts/setup.sh."""
import os
from pathlib import Path

import pytest

from conftest import Agent, _service
from test_serve import ENABLED, INTERRUPTED, make_game

TLS_BINARY = os.environ.get("TESVAN_TLS_BINARY")
TEST_CA = os.environ.get("TESVAN_TEST_CA_DIR")

pytestmark = pytest.mark.skipif(not (TLS_BINARY and TEST_CA),
                                reason="TESVAN_TLS_BINARY and TESVAN_TEST_CA_DIR name the test build and its CA")


@pytest.fixture
def tls_agent(tmp_path):
    a = Agent(tmp_path, Path(TLS_BINARY))
    yield a
    a.close()


@pytest.fixture
def tls_service():
    yield from _service(https=True, ca=Path(TEST_CA), name="tls-service")


@pytest.fixture
def misnamed_service():
    yield from _service(https=True, ca=Path(TEST_CA), tls_names=("DNS:elsewhere.test",), name="misnamed-service")


def test_pairing_heartbeat_and_signalling_over_tls(tls_agent, tls_service):
    tls_agent.use_fakes()
    r = tls_agent.run(*tls_agent.connect_args(tls_service))
    assert r.returncode == 0, r.stderr
    assert tls_service.requests("machine")[0].authorization == b"Bearer test-token"

    game = make_game(tls_agent)
    tls_agent.point_at(tls_service, installations={"inst-1": {"executable": game, "title": "Space Game"}})
    p = tls_agent.start("serve")
    p.wait_line(ENABLED, stream="stdout", timeout=30)
    conn = tls_service.next_connection()
    assert conn.request.authorization == b"Bearer test-token"
    assert conn.request.query == "machineId=machine-1"
    tls_service.next_request("heartbeat")
    conn.send_envelope("session_start", "s1", {"installationId": "nope"})
    assert conn.next_envelope() == {"type": "stop", "sessionId": "s1", "payload": {"reason": "host_fault"}}

    # A certificate for another name is refused by the WebSocket client too.
    tls_service.use_certificate("DNS:elsewhere.test")
    conn.drop()
    p.wait_line(INTERRUPTED)
    p.wait_line("Host connection failed: Could not connect host signalling: TLS handshake failed: ", timeout=10)
    assert len(tls_service.connections) == 1
    conn_requests = [r for r in tls_service.requests() if r.route == "ws"]
    assert len(conn_requests) == 1, "the refused handshake never reached HTTP"
    tls_service.use_certificate("IP:127.0.0.1")
    tls_service.next_connection(timeout=10).send_envelope("stop_hosting")
    assert p.wait(timeout=10) == 0


def test_certificate_for_another_host_name_is_refused(tls_agent, misnamed_service):
    tls_agent.point_at(misnamed_service)
    r = tls_agent.run("off")
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith(f"Error: error sending request for url ({misnamed_service.url}/host/machines/machine-1)")
    assert "127.0.0.1" in err and "certificate" in err, err
    assert misnamed_service.requests() == []


def test_the_product_build_does_not_trust_the_test_authority(agent, tls_service):
    agent.reads_the_built_in_roots()
    agent.point_at(tls_service)
    r = agent.run("off")
    assert r.returncode == 1
    assert b"certificate" in r.stderr
    assert tls_service.requests() == []
