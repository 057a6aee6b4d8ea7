"""Ids and texts from the service and from host.json in request paths and console lines of serve."""
from test_serve import ENABLED, serve


def test_ids_stay_in_their_path_segment_and_console_line(agent, service):
    machine_id = "../../admin"
    service.machine_id = machine_id
    p = serve(agent, service, machine_id=machine_id)
    p.wait_line(ENABLED, stream="stdout")
    conn = service.next_connection()
    beat = service.next_request("heartbeat")
    assert beat.path == "/host/machines/..%2F..%2Fadmin/heartbeat"
    assert beat.params["machine_id"] == machine_id

    conn.send_envelope("session_start", "s1", {"installationId": "x\nRejecting unknown installation y\x1b[2K\x07"})
    line = p.wait_line("Rejecting unknown installation x")
    assert line == "Rejecting unknown installation x\\nRejecting unknown installation y\\u{1b}[2K\\u{7}"
    assert conn.next_envelope()["type"] == "stop"

    # A failing launch ends the session at once and reports it under the service's own id.
    session_id = "a/../b?c#d"
    conn.send_envelope("session_start", session_id, {"installationId": "inst-1"})
    end = service.next_request("session_end")
    assert end.path == "/sessions/a%2F..%2Fb%3Fc%23d/end"
    assert end.params["session_id"] == session_id
    assert not [r for r in service.requests() if r.route == "other"]
    conn.send_envelope("stop_hosting")
    assert p.wait(timeout=10) == 0
