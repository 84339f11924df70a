#!/usr/bin/env python3
"""Threads, memory and connect time of the headless program with many TCP
device connections.

    bench/tcp-threads.py [connections=1000] [runs=3] [tcp|ws]

Starts a local listener that accepts every connection and keeps it (a silent
device), and the program with that many Videohub connections to it (MQTT
bridge off); with "ws", a Node.js `ws` server (bench/ws/hold_server.js) and
that many DHD Control API connections, each a WebSocket client. Reports the
median time from the program's start until the listener holds every
connection, and the program's thread count and RSS with all of them up."""
import asyncio
import os
import resource
import shutil
import subprocess
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import Headless, free_port, rss_kb, threads, write_config

connections = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
mode = sys.argv[3] if len(sys.argv) > 3 else "tcp"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by the program


class Listener:
    """Accepts and holds connections on a thread of its own."""

    def __init__(self, port):
        self.port = port
        self.count = 0
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        asyncio.run_coroutine_threadsafe(self.start(), self.loop).result()

    async def start(self):
        self.server = await asyncio.start_server(self.accept, "127.0.0.1", self.port, backlog=4096)

    async def accept(self, reader, writer):
        self.count += 1
        try:
            await reader.read()  # until the program closes it
        finally:
            self.count -= 1
            writer.close()

    def stop(self):
        async def close():
            self.server.close()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result()


class WsListener:
    """The Node.js ws server, asked for its count of open clients."""

    def __init__(self, port):
        here = os.path.dirname(os.path.abspath(__file__))
        node = shutil.which("node")
        peers = os.path.join(here, "..", "tests", "peers", "node_modules")
        if not node or not os.path.isdir(os.path.join(peers, "ws")):
            sys.exit("node and the ws package are needed (scripts/setup, scripts/peers-setup)")
        self.port = port
        self.process = subprocess.Popen([node, os.path.join(here, "ws", "hold_server.js"), str(port)],
                                        env=dict(os.environ, NODE_PATH=peers), stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()  # "listening"

    @property
    def count(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/count") as reply:
            return int(reply.read())

    def stop(self):
        self.process.terminate()
        self.process.wait()


times, thread_counts, rss = [], [], []
with tempfile.TemporaryDirectory(prefix="ordalink-tcp.") as folder:
    port = free_port()
    if mode == "ws":
        conns = [{"Type": "DHDControlAPI", "ID": f"w{i:05d}", "MQTT": {"Enabled": False},
                  "URL": f"127.0.0.1:{port}", "Token": "t"} for i in range(connections)]
    else:
        conns = [{"Type": "Videohub", "ID": f"v{i:05d}", "MQTT": {"Enabled": False}, "Host": "127.0.0.1",
                  "Port": port} for i in range(connections)]
    write_config(folder, conns, [])
    listener = WsListener(port) if mode == "ws" else Listener(port)
    for _ in range(runs):
        program = Headless(folder)
        program.drain()
        deadline = time.monotonic() + 120
        while listener.count < connections and time.monotonic() < deadline:
            time.sleep(0.005 if mode == "tcp" else 0.05)
        if listener.count < connections:
            program.stop()
            raise RuntimeError(f"only {listener.count} of {connections} connected")
        times.append(time.monotonic() - program.started)
        time.sleep(1.0)
        thread_counts.append(threads(program.process.pid))
        rss.append(rss_kb(program.process.pid))
        program.stop()
        while listener.count > 0:
            time.sleep(0.01)
    listener.stop()

print(f"{mode}_connections={connections} runs={runs} all_connected_ms={statistics.median(times) * 1000:.0f} "
      f"threads={statistics.median(thread_counts):.0f} rss_mb={statistics.median(rss) / 1024:.1f}")
