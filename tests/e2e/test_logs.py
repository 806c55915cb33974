"""Values from clients in the process log: each record stays one line and carries no escape sequence."""
import re
import socket
import struct

from clients import RawWS, frame, prepare, publish, read_reply, request, wait_listeners

# A text that would forge a whole log line, colours included, and ring the terminal's bell.
FORGED = "hi\n\x1b[36m12:00:00.000 main \u25b6 INFO 001\x1b[0m forged\r\x07"
FORGED_LOGGED = "hi%0A%1B[36m12:00:00.000 main \u25b6 INFO 001%1B[0m forged%0D%07"

LOG_LINE = re.compile(rb"^(\x1b\[3\dm)?\d\d:\d\d:\d\d\.\d{3} \S+ \xe2\x96\xb6 [A-Z]{4} [0-9a-f]{3,}\x1b\[0m ")


def raw_request(port, head):
    """Sends a request head as bytes and gives the status of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(head)
        return read_reply(c).status


def records(server):
    """The program's own log lines; every other line on standard output is an access-log line."""
    lines = [l for l in server.stdout().split(b"\n") if l]
    assert all(LOG_LINE.match(l) or l.startswith(b"[SWITCHBOARD] ") for l in lines), server.log_text()
    return [l.decode("utf-8", "replace") for l in lines if LOG_LINE.match(l)]


def test_client_values_are_escaped_in_the_log(server):
    ch = prepare(server.port, body='{"tag": "t"}')
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)

    # Invalid UTF-8 in a published text: 0x9B is the 8-bit CSI of some terminals.
    assert publish(server.port, ch["publisher_token"], FORGED.encode() + b"\x9b31m\xc0").status == 200
    assert ws.recv_frame()[2] == FORGED.encode() + b"\x9b31m\xc0"
    # A valid UTF-8 text without control bytes is written as it is.
    assert publish(server.port, ch["publisher_token"], "plain é ✓ %41").status == 200
    ws.recv_frame()
    # C1 controls in valid UTF-8: U+009B is CSI, U+009D OSC; U+00A0 is printable.
    assert publish(server.port, ch["publisher_token"], "c1 \u009b2J\u009d0;x\u00a0").status == 200
    ws.recv_frame()
    ws.send_text(FORGED)
    ws.send(frame(0x8, struct.pack("!H", 4000) + b"bye\nforged"))
    assert request(server.port, "GET", "/channel/show?search=%0Aforged%1B").status == 200
    assert raw_request(server.port, b"POST /channel/prepare HTTP/1.1\r\nHost: evil\xff\x9bhost\r\n"
                                    b"Content-Length: 0\r\n\r\n") == 200
    server.wait_log("Channel prepared by: evil")
    server.wait_log("Reading error caught")

    messages = [r.split("\x1b[0m ", 1)[1] for r in records(server)]
    assert "PUSH routine received data: " + FORGED_LOGGED + "%9B31m%C0" in messages
    assert "Got a text message from listener: " + FORGED_LOGGED in messages
    assert ("Reading error caught: websocket: close 4000: bye%0Aforged. Closing READ routine."
            in messages)
    assert "%0Aforged%1B" in messages
    assert "Channel prepared by: evil%FF%9Bhost" in messages
    assert "PUSH routine received data: plain é ✓ %41" in messages
    assert "PUSH routine received data: c1 %C2%9B2J%C2%9D0;x\u00a0" in messages
    ws.close()


def test_host_value_is_escaped_in_the_protection_line(server_factory):
    s = server_factory(extra={"managementProtect": "true"})
    assert raw_request(s.port, b"GET /channel/show HTTP/1.1\r\nHost: localhost\x9b2J\r\n\r\n") == 403
    s.wait_log("/channel/show")
    assert [r for r in records(s) if "func1" in r][0].endswith("\x1b[0m localhost%9B2J")
