"""Preparing, listing, showing and editing channels over real HTTP."""
import concurrent.futures
import re

import pytest

from clients import prepare, request, show

HEX32 = re.compile(r"^[0-9a-f]{32}$")


def listing(port, query=""):
    r = request(port, "GET", "/channel/show" + query)
    assert r.status == 200, r.body
    return r.json()["channels"]


@pytest.mark.parametrize("body,hook,tag", [
    ("", None, None),
    ("not json", None, None),
    ("[1,2]", None, None),
    ("null", None, None),
    ('{"tag":"a"} trailing text', None, "a"),
    ('{"TAG":"a","Subscriber_Message_Hook_URL":"http://h/x"}', "http://h/x", "a"),
    ('{"tag":5,"subscriber_message_hook_url":"http://h/x"}', "http://h/x", ""),
    ('{"tag":""}', None, ""),
    ('{"publisher_token":"x","subscriber_token":"y","listeners":7}', None, None),
])
def test_prepare_reads_its_body(server, body, hook, tag):
    ch = prepare(server.port, body)
    assert list(ch) == ["publisher_token", "subscriber_token", "subscriber_message_hook_url", "tag", "listeners"]
    assert HEX32.match(ch["publisher_token"]) and HEX32.match(ch["subscriber_token"])
    assert ch["publisher_token"] != ch["subscriber_token"]
    assert (ch["subscriber_message_hook_url"], ch["tag"], ch["listeners"]) == (hook, tag, 0)


def test_hook_url_escapes_ampersand(server):
    r = request(server.port, "POST", "/channel/prepare", body='{"subscriber_message_hook_url":"http://h/?a=1&b=<2>"}')
    assert b'"subscriber_message_hook_url":"http://h/?a=1\\u0026b=\\u003c2\\u003e"' in r.body


def test_show(server):
    ch = prepare(server.port, '{"tag":"t"}')
    r = show(server.port, ch["publisher_token"])
    assert r.status == 200 and r.json() == ch
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    for token in ["0" * 32, ch["publisher_token"].upper(), ch["subscriber_token"]]:
        r = show(server.port, token)
        assert (r.status, r.body) == (404, b'{"type":"ERR","message":"Publisher token not found"}')


def test_listing(server):
    assert request(server.port, "GET", "/channel/show").body == b'{"channels":null}'
    tags = {"none": None, "empty": "", "word": "a word here", "exact": "word", "plus": "x+y", "sp": "x y"}
    chans = {k: prepare(server.port, "{}" if v is None else '{"tag":"%s"}' % v) for k, v in tags.items()}

    def names(query):
        got = listing(server.port, query) or []
        return sorted(k for k, c in chans.items() if any(g["publisher_token"] == c["publisher_token"] for g in got))

    cases = [
        ("", ["exact", "plus", "sp", "word"]),              # ".+" needs a character
        ("?search=", sorted(tags)),                         # empty pattern lists everything
        ("?search=word", ["exact", "word"]),
        ("?search=%5Eword%24", ["exact"]),
        ("?search=x+y", ["sp"]),                            # "+" is a blank
        ("?search=x%2By", []),                              # the pattern x+y: one or more x, then y
        ("?search=x%5C%2By", ["plus"]),                     # a literal plus
        ("?search=%zz&x=1", ["exact", "plus", "sp", "word"]),  # malformed escape: the pair is dropped
        ("?search=%5Eword%24&search=.", ["exact"]),         # the first value counts
        ("?search=nomatch", []),
    ]
    for query, expected in cases:
        assert names(query) == expected, query
    assert request(server.port, "GET", "/channel/show?search=nomatch").body == b'{"channels":null}'


def test_invalid_pattern(server):
    r = request(server.port, "GET", "/channel/show?search=(")
    assert (r.status, r.body) == (500, b'{"type":"ERR","message":"Invalid regex pattern was passed"}')


def edit(port, token, body):
    return request(port, "PATCH", f"/channel/edit/{token}", body=body)


def test_edit(server):
    ch = prepare(server.port, '{"tag":"old","subscriber_message_hook_url":"http://old/"}')
    token = ch["publisher_token"]
    r = edit(server.port, token, '{"tag":"new","subscriber_message_hook_url":"http://new/"}')
    assert r.status == 200 and r.json()["tag"] == "new" and r.json()["subscriber_message_hook_url"] == "http://new/"
    assert show(server.port, token).json() == r.json()

    r = edit(server.port, token, '{"tag":"only"}')
    assert (r.json()["tag"], r.json()["subscriber_message_hook_url"]) == ("only", None)
    for body in ["{}", "null"]:
        r = edit(server.port, token, body)
        assert r.status == 200 and (r.json()["tag"], r.json()["subscriber_message_hook_url"]) == (None, None)

    edit(server.port, token, '{"tag":"keep"}')
    for body in ['{"listeners":"x"}', '{"publisher_token":5}', "", "{", "[1]"]:
        r = edit(server.port, token, body)
        assert (r.status, r.body) == (400, b'{"type":"ERR","message":"Invalid json passed"}'), body
    assert show(server.port, token).json()["tag"] == "keep"

    r = edit(server.port, "f" * 32, "{}")
    assert (r.status, r.body) == (500, b'{"type":"ERR","message":"Publisher token not found"}')
    assert edit(server.port, "f" * 32, "{").status == 400


def test_concurrent_prepares_get_distinct_tokens(server):
    with concurrent.futures.ThreadPoolExecutor(64) as pool:
        made = list(pool.map(lambda _: prepare(server.port, '{"tag":"many"}'), range(64)))
    tokens = {c["publisher_token"] for c in made} | {c["subscriber_token"] for c in made}
    assert len(tokens) == 128
    listed = {c["publisher_token"] for c in listing(server.port, "?search=%5Emany%24")}
    assert listed == {c["publisher_token"] for c in made}


def test_publish_goes_on_while_a_slow_listing_runs(server):
    import http.client
    import json
    import os
    import threading
    import time
    from clients import publish
    # Random tags of "a" and "b" make the pattern below costly to search: each channel takes
    # the regular-expression engine a few milliseconds.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    first = None
    for _ in range(1000):
        tag = os.urandom(1500).translate(bytes(97 + (i & 1) for i in range(256))).decode()
        conn.request("POST", "/channel/prepare", body=json.dumps({"tag": tag}),
                     headers={"Host": f"localhost:{server.port}"})
        reply = json.loads(conn.getresponse().read())
        first = first or reply
    conn.close()
    pattern = "a[ab]{100}c"
    done = {}

    def slow_listing():
        start = time.monotonic()
        r = request(server.port, "GET", "/channel/show?search=" + pattern.replace("{", "%7B").replace("}", "%7D"))
        done["listing"] = (r.status, r.json(), time.monotonic() - start)

    worker = threading.Thread(target=slow_listing)
    worker.start()
    server.wait_log(pattern)     # the listing has begun
    start = time.monotonic()
    assert publish(server.port, first["publisher_token"], "x").status == 200
    publish_took = time.monotonic() - start
    worker.join(120)
    status, body, listing_took = done["listing"]
    assert (status, body) == (200, {"channels": None})
    # A publish that waited for the listing would take about as long as the listing itself.
    assert publish_took < listing_took / 4, (publish_took, listing_took)
