#!/usr/bin/env python3
"""A DevTools client: opens a page in the browser behind a local DevTools port, navigates it to a
URL and prints one JSON line with what the page shows.

Usage: cdp_client.py --port P --url URL [--timeout SECONDS]
"""
import argparse
import asyncio
import json
import sys
import urllib.request

import websockets


def browser_endpoint(port, timeout):
    # Straight to the port: a proxy from the environment must not take this request.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/json/version", timeout=timeout) as answer:
        return json.load(answer)


class Session:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        await self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    async def event(self, method, session):
        def match(e):
            return e.get("method") == method and e.get("sessionId") == session

        for e in self.events:
            if match(e):
                self.events.remove(e)
                return e
        while True:
            e = json.loads(await self.ws.recv())
            if match(e):
                return e


async def load(port, url, timeout):
    version = browser_endpoint(port, timeout)
    async with websockets.connect(version["webSocketDebuggerUrl"], max_size=None, open_timeout=timeout) as ws:
        cdp = Session(ws)
        target = await cdp.call("Target.createTarget", {"url": "about:blank"})
        attached = await cdp.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})
        page = attached["sessionId"]
        await cdp.call("Page.enable", session=page)
        navigated = await cdp.call("Page.navigate", {"url": url}, session=page)
        if navigated.get("errorText"):
            raise RuntimeError(f"navigation failed: {navigated['errorText']}")
        await cdp.event("Page.loadEventFired", page)
        shown = await cdp.call(
            "Runtime.evaluate",
            {"expression": "JSON.stringify({title: document.title, text: document.body.innerText})",
             "returnByValue": True},
            session=page)
        await cdp.call("Target.closeTarget", {"targetId": target["targetId"]})
        result = json.loads(shown["result"]["value"])
        result["browser"] = version.get("Browser", "")
        result["webSocketDebuggerUrl"] = version["webSocketDebuggerUrl"]
        return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    try:
        result = asyncio.run(asyncio.wait_for(load(args.port, args.url, args.timeout), args.timeout))
    except Exception as e:  # the test shows the reason
        print(f"cdp_client: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
