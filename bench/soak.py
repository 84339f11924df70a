#!/usr/bin/env python3
"""Soak run of the headless program (not part of CI).

    bench/soak.py [seconds=600] [sample every s=5]

A Timer pulse every 10 ms drives a rule that writes to an MQTT topic on a
real mosquitto; the MQTT connection also subscribes to that topic, so every
pulse comes back as a parameter change; a WebSocket client on the REST API
receives every change. RSS, open descriptors and threads of the program are
sampled throughout. Passes when, after a 10 s warm-up, descriptors and
threads do not change and RSS grows by less than 10 % (and 2 MB), and when
messages kept flowing through MQTT and the WebSocket."""
import base64
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import Headless, free_port, open_fds, rss_kb, threads, write_config

# SOAK_NO_WEBSOCKET=1 leaves the WebSocket client out (to tell the parts apart).
without_websocket = os.environ.get("SOAK_NO_WEBSOCKET") == "1"
duration = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
every = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
warmup = 10.0


class Counter:
    def __init__(self):
        self.value = 0
        self.lock = threading.Lock()

    def add(self, n=1):
        with self.lock:
            self.value += n


def websocket_reader(port, counter, stop):
    """A minimal WebSocket client: the handshake, then counts server frames."""
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        buffer += s.recv(4096)
    head, buffer = buffer.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError(f"WebSocket upgrade refused: {head[:80]!r}")
    s.settimeout(0.5)
    while not stop.is_set():
        while len(buffer) >= 2:
            length = buffer[1] & 0x7F
            offset = 2
            if length == 126:
                if len(buffer) < 4:
                    break
                length, offset = int.from_bytes(buffer[2:4], "big"), 4
            elif length == 127:
                if len(buffer) < 10:
                    break
                length, offset = int.from_bytes(buffer[2:10], "big"), 10
            if len(buffer) < offset + length:
                break
            buffer = buffer[offset + length:]
            counter.add()
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        buffer += data
    s.close()


def main():
    with tempfile.TemporaryDirectory(prefix="ordalink-soak.") as work:
        mqtt_port, api_port = free_port(), free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        mqtt_seen = Counter()
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-t", "bench/soak"],
                               stdout=subprocess.PIPE, text=True)
        threading.Thread(target=lambda: [mqtt_seen.add() for _ in sub.stdout], daemon=True).start()

        data = os.path.join(work, "data")
        connections = [
            {"Type": "Timer", "ID": "t", "Pulse": [{"Enabled": True, "Interval": 10}]},
            {"Type": "MQTT", "ID": "m", "Host": "127.0.0.1", "Port": mqtt_port, "ClientID": "ordalink-soak",
             "SubscribedTopics": ["bench/soak"], "PublishedTopics": ["bench/soak"]},
            {"Type": "RESTAPI", "ID": "api", "Port": api_port, "BindIP": "127.0.0.1"},
        ]
        # The connections' own MQTT bridges are off, as in a connection made in
        # the program: with no bridge broker configured, a bridge keeps what it
        # could not send (up to 100,000 messages), which would read as growth.
        for connection in connections:
            connection["MQTT"] = {"Enabled": False}
        write_config(data, connections, [{"Source": "t/pulse/1", "NoLogging": True, "Destinations": [{"Parameter": "m/bench/soak"}]}])
        program = Headless(data)
        stop = threading.Event()
        ws_seen = Counter()
        try:
            program.wait_for("MQTT client connected", timeout=15)
            program.drain()
            pid = program.process.pid
            time.sleep(0.5)
            ws = threading.Thread(target=websocket_reader, args=(api_port, ws_seen, stop))
            if not without_websocket:
                ws.start()
            start = time.monotonic()
            samples = []
            print(f"{'t_s':>6} {'rss_kb':>8} {'fds':>5} {'threads':>7} {'mqtt_msgs':>9} {'ws_frames':>9}")
            while True:
                elapsed = time.monotonic() - start
                sample = (elapsed, rss_kb(pid), open_fds(pid), threads(pid), mqtt_seen.value, ws_seen.value)
                samples.append(sample)
                print(f"{sample[0]:6.0f} {sample[1]:8d} {sample[2]:5d} {sample[3]:7d} {sample[4]:9d} {sample[5]:9d}",
                      flush=True)
                if elapsed >= duration:
                    break
                time.sleep(min(every, max(0.0, duration - elapsed)))
        finally:
            stop.set()
            if ws.is_alive():
                ws.join()
            program.stop()
            sub.terminate()
            broker.terminate()
            sub.wait()
            broker.wait()

    settled = [s for s in samples if s[0] >= warmup] or samples
    base, last = settled[0], samples[-1]
    growth = last[1] - base[1]
    rss_flat = growth < max(base[1] * 0.10, 0) and growth < 2048
    fds_flat = all(s[2] == base[2] for s in settled)
    threads_flat = all(s[3] == base[3] for s in settled)
    span = last[0] - base[0]
    mqtt_rate = (last[4] - base[4]) / span if span > 0 else 0
    ws_rate = (last[5] - base[5]) / span if span > 0 else 0
    flowing = mqtt_rate > 50 and (without_websocket or ws_rate > 50)
    print(f"rss {base[1]} -> {last[1]} kB ({growth:+d} kB), fds {base[2]} -> {last[2]}, threads {base[3]} -> {last[3]}, "
          f"mqtt {mqtt_rate:.0f}/s, websocket {ws_rate:.0f} frames/s")
    ok = rss_flat and fds_flat and threads_flat and flowing
    print("soak: PASS" if ok else "soak: FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
