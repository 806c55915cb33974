"""docs/openapi.yaml against a real server: every documented answer is driven and checked.

Each documented (method, path, status) has a driver below that makes the server give exactly
that answer; the two lists must agree, so a route or status added on either side alone fails.
Bodies are checked against the document's schemas with a small validator of its own."""
import json
import os
import re

import pytest
import yaml

from clients import RawWS, close_channel, prepare, publish, request, show, wait_listeners

DOC_PATH = os.path.join(os.path.dirname(__file__), "../../docs/openapi.yaml")
METHODS = ("get", "post", "put", "patch", "delete", "head", "options")
JSON_TYPE = "application/json; charset=utf-8"


@pytest.fixture(scope="module")
def doc():
    with open(DOC_PATH) as f:
        return yaml.safe_load(f)


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def type_ok(value, name):
    return {
        "null": value is None,
        "boolean": isinstance(value, bool),
        "integer": isinstance(value, int) and not isinstance(value, bool),
        "number": isinstance(value, (int, float)) and not isinstance(value, bool),
        "string": isinstance(value, str),
        "array": isinstance(value, list),
        "object": isinstance(value, dict),
    }[name]


def validate(doc, schema, value, where="$"):
    """The keywords the document uses; an unknown keyword fails so that none is silently skipped."""
    schema = resolve(doc, schema)
    known = {"type", "properties", "required", "additionalProperties", "items", "enum", "const",
             "pattern", "minimum", "minLength", "allOf", "description", "default", "format"}
    assert set(schema) <= known, f"{where}: validator lacks {set(schema) - known}"
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        assert any(type_ok(value, n) for n in names), f"{where}: {value!r} is not {names}"
    if "const" in schema:
        assert value == schema["const"], f"{where}: {value!r} != {schema['const']!r}"
    if "enum" in schema:
        assert value in schema["enum"], f"{where}: {value!r} not in {schema['enum']}"
    if "pattern" in schema and isinstance(value, str):
        assert re.search(schema["pattern"], value), f"{where}: {value!r} !~ {schema['pattern']}"
    if "minimum" in schema and type_ok(value, "number"):
        assert value >= schema["minimum"], f"{where}: {value} < {schema['minimum']}"
    if "minLength" in schema and isinstance(value, str):
        assert len(value) >= schema["minLength"], f"{where}: too short"
    for sub in schema.get("allOf", []):
        validate(doc, sub, value, where)
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for key in schema.get("required", []):
            assert key in value, f"{where}: missing {key}"
        if schema.get("additionalProperties") is False:
            assert set(value) <= set(props), f"{where}: extra members {set(value) - set(props)}"
        for key, sub in props.items():
            if key in value:
                validate(doc, sub, value[key], f"{where}.{key}")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            validate(doc, schema["items"], item, f"{where}[{i}]")


def documented(doc):
    """(METHOD, path, status) -> resolved response object, for every operation of the document."""
    out = {}
    for path, item in doc["paths"].items():
        for method in METHODS:
            for status, response in item.get(method, {}).get("responses", {}).items():
                out[(method.upper(), path, int(status))] = resolve(doc, response)
    return out


class Env:
    """An open server and a protected one (default allowed hosts), plus channel helpers."""

    def __init__(self, server_factory, hook_url):
        self.open = server_factory().port
        self.protected = server_factory(extra={"managementProtect": "true"}).port
        self.hook_url = hook_url

    def channel(self, **fields):
        return prepare(self.open, json.dumps(fields))

    def refused(self, method, path, body=None):
        # From the allowed peer 127.0.0.1, but addressed to a name that is not allowed.
        return request(self.protected, method, path, body=body, host="switchboard.invalid")


def subscribe_101(env):
    ch = env.channel()
    ws = RawWS(env.open, ch["subscriber_token"])
    wait_listeners(env.open, ch["publisher_token"], 1)
    ws.close()
    return ws


DRIVERS = {
    ("GET", "/channel/subscribe/{subscriberToken}", 101): subscribe_101,
    ("GET", "/channel/subscribe/{subscriberToken}", 400):
        lambda env: request(env.open, "GET", f"/channel/subscribe/{env.channel()['subscriber_token']}"),
    ("GET", "/channel/subscribe/{subscriberToken}", 404):
        lambda env: RawWS(env.open, "f" * 32),
    ("POST", "/channel/prepare", 200):
        lambda env: request(env.open, "POST", "/channel/prepare",
                            body=json.dumps({"subscriber_message_hook_url": env.hook_url, "tag": "a&b"})),
    ("POST", "/channel/prepare", 403): lambda env: env.refused("POST", "/channel/prepare", body=""),
    ("GET", "/channel/show", 200):
        lambda env: (env.channel(tag="listed"), env.channel(),
                     request(env.open, "GET", "/channel/show?search="))[-1],
    ("GET", "/channel/show", 403): lambda env: env.refused("GET", "/channel/show"),
    ("GET", "/channel/show", 500): lambda env: request(env.open, "GET", "/channel/show?search=%28"),
    ("GET", "/channel/show/{publisherToken}", 200):
        lambda env: show(env.open, env.channel(tag="")["publisher_token"]),
    ("GET", "/channel/show/{publisherToken}", 403):
        lambda env: env.refused("GET", "/channel/show/" + "0" * 32),
    ("GET", "/channel/show/{publisherToken}", 404): lambda env: show(env.open, "0" * 32),
    ("POST", "/channel/publish/{publisherToken}", 200):
        lambda env: publish(env.open, env.channel()["publisher_token"], b"\xff not utf-8"),
    ("POST", "/channel/publish/{publisherToken}", 403):
        lambda env: env.refused("POST", "/channel/publish/" + "0" * 32, body="x"),
    ("POST", "/channel/publish/{publisherToken}", 404): lambda env: publish(env.open, "0" * 32, "x"),
    ("DELETE", "/channel/publish/{publisherToken}", 200):
        lambda env: close_channel(env.open, env.channel()["publisher_token"]),
    ("DELETE", "/channel/publish/{publisherToken}", 403):
        lambda env: env.refused("DELETE", "/channel/publish/" + "0" * 32),
    ("DELETE", "/channel/publish/{publisherToken}", 404): lambda env: close_channel(env.open, "0" * 32),
    ("PATCH", "/channel/edit/{publisherToken}", 200):
        lambda env: request(env.open, "PATCH", f"/channel/edit/{env.channel(tag='old')['publisher_token']}",
                            body=json.dumps({"tag": "new"})),
    ("PATCH", "/channel/edit/{publisherToken}", 400):
        lambda env: request(env.open, "PATCH", f"/channel/edit/{env.channel()['publisher_token']}",
                            body="{not json"),
    ("PATCH", "/channel/edit/{publisherToken}", 403):
        lambda env: env.refused("PATCH", "/channel/edit/" + "0" * 32, body="{}"),
    ("PATCH", "/channel/edit/{publisherToken}", 500):
        lambda env: request(env.open, "PATCH", "/channel/edit/" + "0" * 32, body="{}"),
}


def header(reply, name):
    if isinstance(reply, RawWS):
        for line in reply.response_head.decode("latin-1").split("\r\n")[1:]:
            k, _, v = line.partition(":")
            if k.lower() == name.lower():
                return v.strip()
        return None
    return reply.header(name)


def check_answer(doc, key, response, reply):
    assert reply.status == key[2], (key, reply.status, getattr(reply, "body", None))
    for name, entry in response.get("headers", {}).items():
        value = header(reply, name)
        assert value is not None, f"{key}: no {name} header"
        validate(doc, entry["schema"], value, f"{key} header {name}")
    content = response.get("content")
    if not content:
        return
    [(media, entry)] = content.items()
    body = reply.body if not isinstance(reply, RawWS) else reply.buf
    if media == "application/json":
        assert header(reply, "Content-Type") == JSON_TYPE, key
        assert not body.endswith(b"\n"), key
        validate(doc, entry["schema"], json.loads(body), str(key))
    else:
        assert header(reply, "Content-Type") == media, key
        validate(doc, entry["schema"], body.decode(), str(key))


def test_every_documented_answer_is_real(doc, server_factory):
    answers = documented(doc)
    assert set(answers) == set(DRIVERS), (
        f"documented only: {sorted(set(answers) - set(DRIVERS))}; "
        f"driven only: {sorted(set(DRIVERS) - set(answers))}")
    from hookserver import HookServer
    hook = HookServer()
    try:
        env = Env(server_factory, hook.url + "/hook")
        for key in sorted(DRIVERS):
            check_answer(doc, key, answers[key], DRIVERS[key](env))
    finally:
        hook.close()


def test_101_answer_has_exactly_the_documented_headers(doc, server_factory):
    documented_headers = {n.lower() for n in documented(doc)[
        ("GET", "/channel/subscribe/{subscriberToken}", 101)]["headers"]}
    env = Env(server_factory, "")
    ws = subscribe_101(env)
    sent = {line.split(":", 1)[0].lower()
            for line in ws.response_head.decode("latin-1").split("\r\n")[1:] if line}
    assert sent == documented_headers
    assert header(ws, "Sec-WebSocket-Accept") == ws.expected_accept


def test_fallback_answer(doc, server_factory):
    fallback = resolve(doc, doc["x-fallback-response"])
    schema = fallback["content"]["application/json"]["schema"]
    port = server_factory().port
    protected = server_factory(extra={"managementProtect": "true"}).port
    cases = [(port, "GET", "/channel/nothing"), (port, "GET", "/channel/prepare"),
             (port, "PUT", "/channel/show"), (port, "OPTIONS", "/"), (port, "GET", "/Channel/show"),
             (port, "GET", "/channel/subscribe/"), (protected, "GET", "/channel/elsewhere")]
    for p, method, path in cases:
        r = request(p, method, path, host="switchboard.invalid" if p == protected else None)
        assert r.status == 404, (method, path)
        assert r.header("Content-Type") == JSON_TYPE
        validate(doc, schema, json.loads(r.body), f"{method} {path}")
