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

    def __init__(self, folder):
        self.started = time.monotonic()
        self.process = subprocess.Popen([PROGRAM, "--mode", "headless", "-rootfolder", folder],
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
