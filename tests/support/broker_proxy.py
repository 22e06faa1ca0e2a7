"""A test-only pass-through between the browser master's page and the broker, on an address of
its own: the page comes from the broker through it, and its WebSocket is relayed message by
message, so that a test can change what the broker delivers to the page (`tamper`) as someone in
the middle could.
"""

import asyncio
import http
import json
import urllib.error
import urllib.request

import websockets
from websockets.datastructures import Headers

from program import GUARD


class BrokerProxy:
    """Serves on 127.0.0.1 (a free port) for the broker at `broker_addr` ("127.0.0.1:PORT").
    `tamper`, when set, is called with every message from the broker (a dict) and gives the one
    the page receives."""

    def __init__(self, broker_addr):
        self.broker_addr = broker_addr
        self.tamper = None
        self.server = None

    async def start(self):
        """Starts serving; the page's address through the proxy."""
        self.server = await websockets.serve(self._relay, "127.0.0.1", 0,
                                             process_request=self._page, max_size=1 << 17)
        host, port = self.server.sockets[0].getsockname()[:2]
        return f"http://{host}:{port}/"

    async def close(self):
        self.server.close()
        await self.server.wait_closed()

    async def _page(self, path, headers):
        """Anything but the WebSocket comes from the broker as it is, with its headers."""
        if path == "/ws":
            return None
        return await asyncio.to_thread(self._fetch, path)

    def _fetch(self, path):
        try:
            with urllib.request.urlopen(f"http://{self.broker_addr}{path}", timeout=GUARD) as r:
                return http.HTTPStatus(r.status), self._headers(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return http.HTTPStatus(e.code), self._headers(e.headers), e.read()

    @staticmethod
    def _headers(headers):
        return Headers([(k, v) for k, v in headers.items()
                        if k.lower() not in ("connection", "content-length", "transfer-encoding")])

    async def _relay(self, page, path):
        async with websockets.connect(f"ws://{self.broker_addr}/ws") as broker:
            async def to_broker():
                async for m in page:
                    await broker.send(m)

            async def to_page():
                async for m in broker:
                    if self.tamper is not None:
                        m = json.dumps(self.tamper(json.loads(m)))
                    await page.send(m)

            tasks = [asyncio.create_task(to_broker()), asyncio.create_task(to_page())]
            try:
                await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            finally:
                for task in tasks:
                    task.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
