#!/usr/bin/env python3
"""Headless start time and memory with a generated configuration.

    bench/startup.py [connections=1000] [rules=10000] [runs=5] [bridge=off|on]

"bridge=on" leaves each connection's MQTT bridge as a stored file without an
"MQTT" object has it (on, with no broker configured); "off" turns it off in
the configuration, which is what a connection created in the program has.

Start time: from starting the program until the console shows "Connection
started" for the last of the Dummy connections (they start in ID order).
RSS and threads are read right after that and again after one more second.
Prints the median of the runs. Also run it with 10 connections for the RSS
of a small configuration."""
import statistics
import sys
import tempfile
import time

from benchlib import Headless, rss_kb, threads, write_config

connections = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
rules = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
bridge = (sys.argv[4] if len(sys.argv) > 4 else "off") == "on"

conns = [{"Type": "Dummy", "ID": f"d{i:05d}", "Parameters": ["level,I,0", "flag,B", "name,S"]}
         for i in range(connections)]
if not bridge:
    for c in conns:
        c["MQTT"] = {"Enabled": False}
rule_list = [{"Source": f"d{i % connections:05d}/level", "NoLogging": True,
              "Destinations": [{"Parameter": f"d{(i + 1) % connections:05d}/name"}]} for i in range(rules)]
last = f"d{connections - 1:05d}"

starts, rss_start, rss_settled, thread_counts = [], [], [], []
with tempfile.TemporaryDirectory(prefix="ordalink-startup.") as folder:
    write_config(folder, conns, rule_list)
    for _ in range(runs):
        program = Headless(folder)
        try:
            starts.append(program.wait_for(last, "Connection started"))
        except RuntimeError:
            program.stop()
            raise
        pid = program.process.pid
        rss_start.append(rss_kb(pid))
        program.drain()
        time.sleep(1.0)
        rss_settled.append(rss_kb(pid))
        thread_counts.append(threads(pid))
        program.stop()

print(f"connections={connections} rules={rules} runs={runs} bridge={'on' if bridge else 'off'} "
      f"start_ms={statistics.median(starts) * 1000:.0f} (min {min(starts) * 1000:.0f}) "
      f"rss_mb={statistics.median(rss_start) / 1024:.1f} rss_after_1s_mb={statistics.median(rss_settled) / 1024:.1f} "
      f"threads={statistics.median(thread_counts):.0f}")
