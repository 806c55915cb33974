"""The management key: management routes ask for `Authorization: Bearer KEY`, read from a file."""
import os
import re
import subprocess
import tempfile

import pytest

from clients import RawWS, prepare, publish, request, wait_listeners
from conftest import BIN, write_config

REFUSED = b'{"type":"err","message":"Unauthorized"}'
KEY = "Zq8-management-key-Xw3"


def key_file(content=KEY + "\n", mode=0o600, name="management-key"):
    path = os.path.join(tempfile.mkdtemp(prefix="switchboard-key-"), name)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def bearer(key=KEY):
    return {"Authorization": f"Bearer {key}"}


def management_requests(token):
    """One request per management route: method, path, body."""
    return [("POST", "/channel/prepare", ""), ("GET", "/channel/show", None),
            ("GET", f"/channel/show/{token}", None), ("POST", f"/channel/publish/{token}", "text"),
            ("PATCH", f"/channel/edit/{token}", "{}"), ("DELETE", f"/channel/publish/{token}", None)]


def assert_key_never_logged(server):
    assert KEY.encode() not in server.stdout() + server.stderr()


@pytest.fixture
def keyed(server_factory):
    return server_factory(extra={"managementKeyFile": key_file()}, env={"SWITCHBOARD_MODE": ""})


def test_every_management_route_asks_for_the_key(keyed):
    p = keyed.port
    ch = prepare(p, headers=bearer())
    wrong = [{}, bearer("wrong"), bearer(KEY[:-1]), bearer(KEY + "x"), bearer(KEY.upper()),
             {"Authorization": f"Basic {KEY}"}, {"Authorization": KEY}]
    for method, path, body in management_requests(ch["publisher_token"]):
        for headers in wrong:
            r = request(p, method, path, body=body, headers=headers, host="example.com", source="127.0.0.2")
            assert (r.status, r.body) == (403, REFUSED), (method, path, headers)
            assert r.header("Content-Type") == "application/json; charset=utf-8"
        # Without the allow-list any peer and Host pass with the key.
        r = request(p, method, path, body=body, headers=bearer(), host="example.com", source="127.0.0.2")
        assert r.status == 200, (method, path, r.body)
    assert_key_never_logged(keyed)


def test_subscribe_needs_no_key_and_refusals_change_nothing(keyed):
    p = keyed.port
    ch = prepare(p, headers=bearer())
    ws = RawWS(p, ch["subscriber_token"])
    assert ws.status == 101
    wait_listeners(p, ch["publisher_token"], 1, headers=bearer())
    assert publish(p, ch["publisher_token"], "no key").status == 403
    assert publish(p, ch["publisher_token"], "with key", headers=bearer()).status == 200
    assert ws.recv_frame() == (True, 0x1, b"with key")
    # The fallback is not behind the layer.
    assert request(p, "GET", "/channel/nothing").status == 404
    assert_key_never_logged(keyed)


def test_route_lines_and_no_host_line_with_the_key_alone(keyed):
    p = keyed.port
    keyed.wait_log(f"Listening and serving HTTP on :{p}")
    assert request(p, "GET", "/channel/show", headers=bearer()).status == 200
    keyed.wait_log("/channel/show")
    text = keyed.log_text()
    routes = re.findall(r"\] (GET|POST|DELETE|PATCH) +(/channel\S*) +--> (\S+) \((\d+) handlers\)", text)
    assert [r[3] for r in routes] == ["3", "4", "4", "4", "4", "4", "4"]
    # No allow-list: no list line, no Host line.
    assert "NewManagementRouteProtection" not in text
    assert not re.search(r" func1 \S+ DEBU ", text)
    assert_key_never_logged(keyed)


def test_key_and_allow_list_must_both_pass(server_factory):
    s = server_factory(extra={"managementProtect": "true", "managementKeyFile": key_file()})
    p = s.port
    assert request(p, "GET", "/channel/show", headers=bearer()).status == 200
    assert request(p, "GET", "/channel/show").status == 403
    assert request(p, "GET", "/channel/show", headers=bearer("wrong")).status == 403
    assert request(p, "GET", "/channel/show", headers=bearer(), source="127.0.0.2").status == 403
    assert request(p, "GET", "/channel/show", headers=bearer(), host="example.com").status == 403
    # The Host line is written as with the allow-list alone, once per request.
    s.wait_log(f"localhost:{p}\n", count=4)
    assert len(re.findall(r" func1 \S+ DEBU [0-9a-f]+\x1b\[0m (localhost|example\.com)", s.log_text())) == 5
    assert_key_never_logged(s)


def test_relative_name_read_from_the_credentials_directory(server_factory):
    path = key_file()
    s = server_factory(extra={"managementKeyFile": os.path.basename(path)},
                       env={"CREDENTIALS_DIRECTORY": os.path.dirname(path)})
    assert request(s.port, "GET", "/channel/show", headers=bearer()).status == 200
    assert request(s.port, "GET", "/channel/show").status == 403
    assert s.stderr() == b""


def test_key_file_readable_by_everyone_is_used_with_a_warning(server_factory):
    path = key_file(mode=0o644)
    s = server_factory(extra={"managementKeyFile": path})
    assert request(s.port, "GET", "/channel/show", headers=bearer()).status == 200
    assert s.stderr() == (f"managementKeyFile: warning: every user of this host can read {path}; "
                          "make it readable by the server's user alone (chmod 600)\n").encode()


def run_with_key_file(value):
    d = tempfile.mkdtemp()
    cfg = write_config(d, 0, {"managementKeyFile": value})
    p = subprocess.run([BIN, "-configPath", cfg], cwd=d, env=dict(os.environ, SWITCHBOARD_MODE="release"),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    return p.returncode, p.stdout, p.stderr


def test_unusable_key_file_stops_start_up():
    gone = os.path.join(tempfile.mkdtemp(), "gone")
    empty = key_file("")
    blank = key_file("\n\n")
    folder = os.path.dirname(empty)
    padded = key_file(" " + KEY + "\n")
    cases = [
        (gone, f"managementKeyFile: open {gone}: no such file or directory\n"),
        (folder, f"managementKeyFile: read {folder}: is a directory\n"),
        (empty, f"managementKeyFile: {empty} is empty\n"),
        (blank, f"managementKeyFile: {blank} is empty\n"),
        (padded, "managementKeyFile: the key holds a control character or a blank at either end, "
                 "which no Authorization header can carry\n"),
    ]
    for value, message in cases:
        rc, out, err = run_with_key_file(value)
        assert (rc, out, err) == (2, b"", message.encode()), value
