"""The harness itself: a port taken by another process between the probe and the server's bind."""
import socket

import pytest

import conftest
from clients import request
from conftest import listening_ports, start_server


def blocker(listen):
    """A socket that holds a port on every address, as another process's server or client would."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
    if listen:
        s.listen()
    return s


@pytest.mark.parametrize("listen", [True, False], ids=["taken-by-a-listener", "taken-by-a-bind"])
@pytest.mark.parametrize("config", [
    {},
    {"text": lambda port: f"PORT = {port}\nmanagementProtect = false\n", "fmt": "toml"},
], ids=["harness-config", "config-text"])
def test_server_that_lost_its_port_starts_again_on_another(monkeypatch, listen, config):
    with blocker(listen) as taken:
        taken_port = taken.getsockname()[1]
        probes = []
        real_free_port = conftest.free_port

        def free_port():
            # The first probe hands out the port that is taken by the time the server binds it.
            probes.append(taken_port if not probes else real_free_port())
            return probes[-1]

        monkeypatch.setattr(conftest, "free_port", free_port)
        s = start_server(**config)
        try:
            assert probes[0] == taken_port and s.port != taken_port
            assert s.port in listening_ports(s.pid)
            assert request(s.port, "GET", "/channel/show").status == 200
        finally:
            s.stop()
