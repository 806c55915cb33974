"""A short soak: a few hundred subscribers come and go for about 25 seconds."""
import asyncio
import collections
import os
import sys
import time

import pytest

from clients import close_channel, prepare, wait_listeners

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "soak"))
import soak  # noqa: E402


def test_short_soak():
    report, failures = soak.run(seconds=25, steady=200, churners=100, channels=6)
    print("\n".join(f"{k}: {v}" for k, v in report.items()))
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("way", ["close", "fin"])
def test_leaving_after_the_server_reset_the_link(server, way):
    """A churner on a channel that is closed meanwhile: the server's close frame comes, the
    churner's next text meets a closed socket and the link is reset, all before the churner's
    event loop reads anything. Leaving then is a normal end, counted as one by the server."""

    async def run():
        ch = prepare(server.port)
        sub = await soak.Sub.open(server.port, ch["subscriber_token"])
        pump = asyncio.create_task(sub.pump())
        await asyncio.sleep(0)
        # From here on nothing yields to the event loop until `leave`.
        wait_listeners(server.port, ch["publisher_token"], 1)
        assert close_channel(server.port, ch["publisher_token"]).status == 200
        time.sleep(0.3)
        sub.send(0x1, b"too late")
        time.sleep(0.3)
        assert not pump.done()
        stats = collections.Counter()
        await sub.leave(way, pump, stats)
        pump.cancel()
        return stats

    stats = asyncio.run(run())
    assert stats == {"ended_by_server": 1}
