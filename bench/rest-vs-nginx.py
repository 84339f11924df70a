#!/usr/bin/env python3
"""REST API reads and updates against nginx, side by side in one run.

    bench/rest-vs-nginx.py [seconds per case=3] [rounds=3]

The program runs headless with one Dummy connection and a REST API
connection on 127.0.0.1; nginx (its own configuration in a temporary folder,
access log off, keep-alive) answers both requests from memory with the very
bytes of the program's replies (a `return` of a fixed text: no file is opened
per request, as the program reads its value from memory too). Both servers,
every process of each, run on the same cores (ORDALINK_BENCH_CORES, by default
the first half of the machine), nginx with as many workers as the program has
I/O threads (one per core of the machine); wrk (2 threads, 32 kept-alive
connections) runs on the other cores (ORDALINK_BENCH_LOAD_CORES) and loads
each in turn; the cases alternate for the given number of rounds and the
medians of requests per second, of wrk's p50 / p99 latency and of the server's
CPU time per request (user + system clock ticks of the program, of nginx's
master and workers, over the run) are printed. ORDALINK_PROGRAM picks another
build. nginx returning a fixed reply is the floor for an HTTP server on this
machine: the program also looks the value up, formats JSON and, for an update,
changes the value and reports the change."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import LOAD_CORES, SERVER_CORES, Headless, free_port, pinned, wait_http, write_config

seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
WRK = shutil.which("wrk")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
if not WRK or not os.path.exists(NGINX):
    sys.exit("wrk and nginx are needed (scripts/setup installs them)")


def to_us(text):
    value, unit = float(re.match(r"([\d.]+)", text).group(1)), re.sub(r"[\d.]+", "", text)
    return value * {"us": 1, "ms": 1000, "s": 1000000}[unit]


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def wrk(url, pids):
    before = cpu_ticks(pids)
    out = subprocess.run(pinned(LOAD_CORES, [WRK, "-t2", "-c32", f"-d{seconds}s", "--latency", url]),
                         capture_output=True, text=True, check=True).stdout
    cpu_s = (cpu_ticks(pids) - before) / os.sysconf("SC_CLK_TCK")
    if "Non-2xx" in out:
        raise RuntimeError(f"error replies from {url}:\n{out}")
    try:
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p50 = to_us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
        p99 = to_us(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
        requests = int(re.search(r"(\d+) requests in", out).group(1))
    except (AttributeError, KeyError, ValueError) as error:
        raise RuntimeError(f"unexpected wrk output from {url}:\n{out}") from error
    return rps, p50, p99, cpu_s * 1e6 / max(1, requests)


with tempfile.TemporaryDirectory(prefix="ordalink-rest-nginx.") as work:
    # nginx started by root serves from an unprivileged worker: let it in.
    os.chmod(work, 0o755)
    rest_port, nginx_port = free_port(), free_port()
    folder = os.path.join(work, "program")
    write_config(folder, [
        {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": False}, "Parameters": ["level,I,0", "name,S,studio one"]},
        {"Type": "RESTAPI", "ID": "rest", "MQTT": {"Enabled": False}, "BindIP": "127.0.0.1", "Port": rest_port},
    ], [])
    program = Headless(folder, cores=SERVER_CORES)
    program.drain()
    read_path = "/parameters/d/name"
    update_path = "/update?parameter=d/level&value=7"
    body = wait_http(f"http://127.0.0.1:{rest_port}{read_path}")
    update_body = wait_http(f"http://127.0.0.1:{rest_port}{update_path}")

    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "html"))

    def fixed_text(data):
        # nginx's quoted string: no variables ($), the quote and backslash escaped.
        text = data.decode()
        if "$" in text:
            sys.exit(f"a reply nginx cannot return as a fixed text: {text!r}")
        return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"

    # One nginx worker per I/O thread of the program, which keeps one per core
    # of the machine (pinning does not change its count).
    workers = os.cpu_count() or 1
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(f"""daemon off; worker_processes {workers}; pid {root}/nginx.pid; error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; keepalive_requests 1000000;
  client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;
  server {{ listen 127.0.0.1:{nginx_port}; root {root}/html; default_type application/json;
    location = {read_path} {{ return 200 {fixed_text(body)}; }}
    location = /update {{ return 200 {fixed_text(update_body)}; }} }} }}
""")
    os.makedirs(os.path.join(root, "tmp"))
    nginx = subprocess.Popen(pinned(SERVER_CORES, [NGINX, "-p", root, "-c", os.path.join(root, "nginx.conf")]),
                             stderr=subprocess.DEVNULL)
    try:
        try:
            wait_http(f"http://127.0.0.1:{nginx_port}{read_path}")
        except RuntimeError:
            sys.exit(open(os.path.join(root, "error.log")).read())
        children = subprocess.run(["pgrep", "-P", str(nginx.pid)], capture_output=True, text=True).stdout.split()
        pids = {"nginx": [nginx.pid] + [int(w) for w in children], "ordalink": [program.process.pid]}
        # Served bytes alike: what nginx returns is what the program answered.
        for path, expected in ((read_path, body), (update_path, update_body)):
            if wait_http(f"http://127.0.0.1:{nginx_port}{path}") != expected:
                sys.exit(f"nginx does not answer {path} with the program's reply")
        print(f"servers on cores {SERVER_CORES} (nginx: {workers} workers), wrk on cores {LOAD_CORES}")
        results = {}
        for _ in range(rounds):
            for case, path in (("read", read_path), ("update", update_path)):
                for server, port in (("nginx", nginx_port), ("ordalink", rest_port)):
                    results.setdefault((case, server), []).append(
                        wrk(f"http://127.0.0.1:{port}{path}", pids[server]))
        for case in ("read", "update"):
            line = []
            for server in ("nginx", "ordalink"):
                runs = results[(case, server)]
                line.append(f"{server} {statistics.median(r[0] for r in runs):,.0f} req/s "
                            f"p50 {statistics.median(r[1] for r in runs):.0f} us "
                            f"p99 {statistics.median(r[2] for r in runs):.0f} us "
                            f"CPU {statistics.median(r[3] for r in runs):.1f} us/request")
            ratio = statistics.median(r[0] for r in results[(case, "ordalink")]) / \
                statistics.median(r[0] for r in results[(case, "nginx")])
            cpu = statistics.median(r[3] for r in results[(case, "ordalink")]) / \
                statistics.median(r[3] for r in results[(case, "nginx")])
            print(f"{case}: " + " | ".join(line) + f" | ordalink/nginx throughput {ratio:.2f}, CPU {cpu:.2f}")
    finally:
        nginx.terminate()
        nginx.wait()
        program.stop()
