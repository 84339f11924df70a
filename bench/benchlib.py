"""Shared helpers of the Python benchmark scripts in bench/ (not a test)."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The default preset's tree, else the headless one.
BUILD = os.environ.get("ORDALINK_BUILD") or next(
    (b for b in (os.path.join(ROOT, "build", p) for p in ("default", "headless")) if os.path.isdir(b)),
    os.path.join(ROOT, "build", "default"))
PROGRAM = os.environ.get("ORDALINK_PROGRAM", os.path.join(BUILD, "src", "ordalink"))


def _core_halves():
    count = os.cpu_count() or 1
    half = max(1, count // 2)
    return f"0-{half - 1}", (f"{half}-{count - 1}" if count > 1 else "0")


# A comparison runs both servers (every process of each) on the same cores and
# its load and brokers on the others, so that neither side gets more of the
# machine and the load takes nothing from them: ORDALINK_BENCH_CORES and
# ORDALINK_BENCH_LOAD_CORES (taskset lists), by default the two halves.
SERVER_CORES = os.environ.get("ORDALINK_BENCH_CORES", _core_halves()[0])
LOAD_CORES = os.environ.get("ORDALINK_BENCH_LOAD_CORES", _core_halves()[1])


def pinned(cores, argv):
    """argv run on the given cores (its threads and children inherit them)."""
    return ["taskset", "-c", cores] + list(argv)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(folder, connections, rules):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"Connections": connections, "ConverterRules": {"Rules": rules}}, f)


def wait_http(url, timeout=15.0):
    """The body of the first successful GET of url; raises when none answers in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=1) as reply:
                return reply.read()
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{url} did not answer")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Headless:
    """The program in headless mode on a data folder; lines of its console
    output are read as they come."""

    def __init__(self, folder, cores=None):
        """cores: a taskset list to pin the program to (None: unpinned)."""
        self.started = time.monotonic()
        argv = [PROGRAM, "--mode", "headless", "-rootfolder", folder]
        self.process = subprocess.Popen(pinned(cores, argv) if cores else argv,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait_for(self, *texts, timeout=30.0):
        """Seconds from the start until a line holding all texts; raises on timeout or exit."""
        deadline = time.monotonic() + timeout
        for line in self.process.stdout:
            if all(t in line for t in texts):
                return time.monotonic() - self.started
            if time.monotonic() > deadline:
                break
        raise RuntimeError(f"no line with {texts!r} within {timeout} s")

    def drain(self):
        """Keeps reading the console in the background so the program never blocks on it."""
        import threading
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
