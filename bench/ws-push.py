#!/usr/bin/env python3
"""WebSocket push to many clients against a Node.js `ws` broadcast server,
side by side in one run.

    bench/ws-push.py [clients=1000] [seconds=10] [rounds=3] [interval ms=100] [clients per REST API=500]

The program runs headless with a Dummy connection "d" (parameter "level") and
REST API connections on 127.0.0.1; the peer is bench/ws/broadcast_server.js
(node, the ws package of tests/peers). The load tool bench/ws/push_load.js
opens the clients on "/ws" (spread round robin over the REST API connections),
then sends "GET /update?parameter=d/level&value=<n>" every interval for the
given seconds on a kept-alive connection: in the program the write reaches the
Dummy connection, whose change every REST API connection pushes as
{"p":"d/level","v":"<n>"}; the peer sends that same text to all its clients.
Each receipt is timed from the moment its trigger was sent. The default
interval leaves the single-threaded peer room: at 20 ms and 1,000 clients
(50,000 messages/s) a loaded machine saturates it and the delays measure its
growing backlog rather than a push.

A REST API connection admits at most 512 connections in all (its server's
fixed bound), so the program gets one REST API connection per "clients per
REST API" clients; pass 0 for a single one (clients beyond the bound are then
refused and reported).

Per server and round: p50 / p99 / max delay over all receipts, the server's CPU
time (user + system, from /proc) per change and per delivered message, its
threads with every client connected, clients refused or dropped, pushes
missing. The servers alternate for the given rounds; medians are printed with
the ratios ordalink / node. Both servers run on the same cores
(ORDALINK_BENCH_CORES, by default the first half of the machine), the load tool
on the others (ORDALINK_BENCH_LOAD_CORES); the peer is single-threaded by
design, the program keeps its own threads. Needs node and scripts/peers-setup."""
import json
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import LOAD_CORES, ROOT, SERVER_CORES, Headless, free_port, pinned, threads, wait_http, write_config

clients = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
interval = float(sys.argv[4]) if len(sys.argv) > 4 else 100
per_server = int(sys.argv[5]) if len(sys.argv) > 5 else 500
workers = int(os.environ.get("WS_PUSH_WORKERS", "4"))

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node")
PEERS = os.path.join(ROOT, "tests", "peers", "node_modules")
if not NODE or not os.path.isdir(os.path.join(PEERS, "ws")):
    sys.exit("node and the ws package are needed (scripts/setup, scripts/peers-setup)")
env = dict(os.environ, NODE_PATH=PEERS)

# Every client is a descriptor in the load tool and one in the server.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 2 * clients + 256
if soft < want:
    if hard != resource.RLIM_INFINITY and hard < want:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is below {want}: raise it (ulimit -Hn)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def wait_threads_below(pid, limit, timeout=20.0):
    """Waits until the closed clients' threads are gone."""
    deadline = time.monotonic() + timeout
    while threads(pid) > limit and time.monotonic() < deadline:
        time.sleep(0.1)


def load(urls, trigger, pid, first):
    options = {"urls": urls, "trigger": trigger, "clients": clients, "seconds": seconds,
               "interval": interval, "workers": workers, "pid": pid, "first": first}
    out = subprocess.run(pinned(LOAD_CORES, [NODE, os.path.join(HERE, "ws", "push_load.js"), json.dumps(options)]),
                         capture_output=True, text=True, env=env, timeout=seconds + 300)
    if out.returncode != 0 or not out.stdout.strip():
        raise RuntimeError(f"load tool failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


with tempfile.TemporaryDirectory(prefix="ordalink-ws-push.") as work:
    servers = 1 if per_server <= 0 else max(1, math.ceil(clients / per_server))
    rest_ports = [free_port() for _ in range(servers)]
    folder = os.path.join(work, "program")
    write_config(folder, [{"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": False}, "Parameters": ["level,I,0"]}] + [
        {"Type": "RESTAPI", "ID": f"rest{i}", "MQTT": {"Enabled": False}, "BindIP": "127.0.0.1", "Port": port}
        for i, port in enumerate(rest_ports)], [])
    program = Headless(folder, cores=SERVER_CORES)
    program.drain()
    node_port = free_port()
    node = subprocess.Popen(pinned(SERVER_CORES, [NODE, os.path.join(HERE, "ws", "broadcast_server.js"), str(node_port)]),
                            stdout=subprocess.DEVNULL, env=env)
    try:
        for port in rest_ports:
            wait_http(f"http://127.0.0.1:{port}/parameters/d/level")
        wait_http(f"http://127.0.0.1:{node_port}/update?parameter=d/level&value=0")
        idle_threads = threads(program.process.pid)
        sides = {
            "node": ([f"ws://127.0.0.1:{node_port}/ws"],
                     f"http://127.0.0.1:{node_port}/update?parameter=d/level&value=", node.pid),
            "ordalink": ([f"ws://127.0.0.1:{port}/ws" for port in rest_ports],
                         f"http://127.0.0.1:{rest_ports[0]}/update?parameter=d/level&value=", program.process.pid),
        }
        results = {name: [] for name in sides}
        first = 1
        for r in range(rounds):
            # Alternate who goes first, so a drift in machine load hits both alike.
            for name in (("node", "ordalink") if r % 2 == 0 else ("ordalink", "node")):
                urls, trigger, pid = sides[name]
                result = load(urls, trigger, pid, first)
                first += result["warmup"] + result["pushes"] + 1
                results[name].append(result)
                print(f"  round {r + 1} {name}: " + " ".join(
                    f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}" for k, v in result.items()), flush=True)
                if name == "ordalink":
                    wait_threads_below(pid, idle_threads + 8)

        def med(name, key):
            values = [r[key] for r in results[name] if r[key] is not None]
            return statistics.median(values) if values else math.nan

        print(f"clients={clients} seconds={seconds:g} interval_ms={interval:g} rounds={rounds} "
              f"rest_api_connections={servers} load_workers={workers} "
              f"server_cores={SERVER_CORES} load_cores={LOAD_CORES}")
        for name in sides:
            delivered = med(name, "received") / max(1, med(name, "pushes"))
            print(f"{name:8s} connected {med(name, 'connected'):.0f} p50 {med(name, 'p50_ms'):.2f} ms "
                  f"p99 {med(name, 'p99_ms'):.2f} ms max {med(name, 'max_ms'):.1f} ms "
                  f"cpu {med(name, 'cpu_ms_per_push'):.2f} ms/change "
                  f"({med(name, 'cpu_ms_per_push') * 1000 / max(1, delivered):.2f} us/message) "
                  f"threads {med(name, 'threads'):.0f} missing {med(name, 'expected') - med(name, 'received'):.0f} "
                  f"refused {med(name, 'refused'):.0f} dropped {med(name, 'dropped'):.0f} "
                  f"failed_triggers {med(name, 'trigger_errors'):.0f}")
        print(f"ordalink/node: p50 {med('ordalink', 'p50_ms') / med('node', 'p50_ms'):.2f}x (goal <= 2x) "
              f"p99 {med('ordalink', 'p99_ms') / med('node', 'p99_ms'):.2f}x "
              f"cpu {med('ordalink', 'cpu_ms_per_push') / max(1e-9, med('node', 'cpu_ms_per_push')):.2f}x (goal <= 1.5x)")
    finally:
        node.terminate()
        node.wait()
        program.stop()
