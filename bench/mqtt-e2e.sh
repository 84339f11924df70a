#!/usr/bin/env bash
# End-to-end MQTT benchmark through a real mosquitto, in one run:
#   direct:   load -> broker -> load (one publish -> subscribe hop: the floor)
#   relay:    load -> broker -> libmosquitto relay (TCP_NODELAY) -> broker -> load
#   paho:     load -> broker -> Paho relay (the Paho C client, a peer to compare with,
#             one hand-off to a publisher thread) -> broker -> load
#   ordalink: load -> broker -> MQTT connection -> rule -> MQTT connection -> broker -> load
# For the relays and the program the CPU time (user + system) each spent in the
# paced case is printed per 1,000 messages.
# Each is measured at a fixed 1,000 msg/s (latency) and flat out (throughput,
# with a bounded window of messages on their way); relay and program also flat
# out through two brokers (in through one, out through the other: "flat-2b"),
# so that one broker's single thread is not what bounds the figure. Prints one line per case
# and the ratios ordalink / relay and ordalink / paho.
# The cases alternate for a number of rounds; the medians are reported, so a
# burst of load from elsewhere on the machine hits both sides alike.
# The relays and the program (every process of the compared sides) run on the
# same cores, ORDALINK_BENCH_CORES; the brokers and the load tool on the others,
# ORDALINK_BENCH_LOAD_CORES (common.sh; by default the two halves of the machine).
# The relays' threads are their libraries' (2-3); the program keeps its own.
# After the rounds, one more paced pass each for the relay, the Paho relay and
# the program counts their futex system calls per message (perf's tracepoint,
# else strace), apart so that tracing does not touch the timed figures.
#   bench/mqtt-e2e.sh [paced count, default 5000] [flat-out count, default 50000] [rounds, default 3]
set -euo pipefail
source "$(dirname "$0")/common.sh"
paced=${1:-5000}
flat=${2:-50000}
rounds=${3:-3}
load="$build/bench/ordalink_mqtt_load"
relay="$build/bench/ordalink_mosquitto_relay"
paho="$build/bench/ordalink_paho_relay"
work="$(mktemp -d /tmp/ordalink-mqtt-bench.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

port=$(free_port)
start_broker "$port"; pids+=("$broker_pid")
uri="tcp://127.0.0.1:$port"
port2=$(free_port)
work_first="$work"; work="$work/b2"; mkdir -p "$work"
start_broker "$port2"; pids+=("$broker_pid")
work="$work_first"
uri2="tcp://127.0.0.1:$port2"

# CPU time (user + system) of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

run_case() {  # name in-topic back-topic [pid whose CPU is metered]
  local out before after cpu=""
  [[ -n "${4:-}" ]] && before=$(cpu_ticks "$4")
  out=$(taskset -c "$load_cores" "$load" "$uri" "$2" "$3" "$paced" 1000) || true
  if [[ -n "${4:-}" ]]; then
    after=$(cpu_ticks "$4")
    cpu=" cpu_ms_per_1000=$(python3 -c "print(round(($after - $before) * 1000 / $hz / $paced * 1000, 1))")"
  fi
  echo "$1 paced-1000/s $out$cpu"
  out=$(taskset -c "$load_cores" "$load" "$uri" "$2" "$3" "$flat" 0 200) || true; echo "$1 flat-out      $out"
  if [[ -n "${5:-}" ]]; then
    out=$(taskset -c "$load_cores" "$load" "$uri" "$5" "$6" "$flat" 0 200 "$uri2") || true; echo "$1 flat-2b       $out"
  fi
}

taskset -c "$server_cores" "$relay" 127.0.0.1 "$port" bench/relay/in bench/relay/out >"$work/relay.log" 2>&1 & relay_pid=$!; pids+=($relay_pid)
wait_for_line "$work/relay.log" "relay ready"
taskset -c "$server_cores" "$relay" 127.0.0.1 "$port" bench/relay2/in bench/relay2/out 127.0.0.1 "$port2" >"$work/relay2.log" 2>&1 & pids+=($!)
wait_for_line "$work/relay2.log" "relay ready"
taskset -c "$server_cores" "$paho" 127.0.0.1 "$port" bench/paho/in bench/paho/out >"$work/paho.log" 2>&1 & paho_pid=$!; pids+=($paho_pid)
wait_for_line "$work/paho.log" "relay ready"
taskset -c "$server_cores" "$paho" 127.0.0.1 "$port" bench/paho2/in bench/paho2/out 127.0.0.1 "$port2" >"$work/paho2.log" 2>&1 & pids+=($!)
wait_for_line "$work/paho2.log" "relay ready"

# The connection's own MQTT bridge is off (no bridge broker is configured).
mkdir -p "$work/data"
cat >"$work/data/config.json" <<JSON
{"Connections":[
  {"Type":"MQTT","ID":"m","Host":"127.0.0.1","Port":$port,"ClientID":"ordalink-bench",
   "SubscribedTopics":["bench/ordalink/in","bench/ordalink2/in"],"PublishedTopics":["bench/ordalink/out"],
   "MQTT":{"Enabled":false}},
  {"Type":"MQTT","ID":"m2","Host":"127.0.0.1","Port":$port2,"ClientID":"ordalink-bench-2",
   "PublishedTopics":["bench/ordalink2/out"],"MQTT":{"Enabled":false}}],
 "ConverterRules":{"Rules":[
  {"Source":"m/bench/ordalink/in","NoLogging":true,"Destinations":[{"Parameter":"m/bench/ordalink/out"}]},
  {"Source":"m/bench/ordalink2/in","NoLogging":true,"Destinations":[{"Parameter":"m2/bench/ordalink2/out"}]}]}}
JSON
taskset -c "$server_cores" "$ordalink" --mode headless -rootfolder "$work/data" >"$work/ordalink.log" 2>&1 & ordalink_pid=$!; pids+=($ordalink_pid)
wait_for_line "$work/ordalink.log" "MQTT client connected" 15
until [[ $(grep -c "MQTT client connected" "$work/ordalink.log") -ge 2 ]]; do sleep 0.05; done
sleep 0.5  # the subscription follows the connect

for round in $(seq "$rounds"); do
  run_case direct bench/direct bench/direct
  run_case relay bench/relay/in bench/relay/out "$relay_pid" bench/relay2/in bench/relay2/out
  run_case paho bench/paho/in bench/paho/out "$paho_pid" bench/paho2/in bench/paho2/out
  run_case ordalink bench/ordalink/in bench/ordalink/out "$ordalink_pid" bench/ordalink2/in bench/ordalink2/out
done | tee "$work/results.txt"

# Futex system calls of process $1 while the paced load runs through topics
# $2 -> $3 (what the process does meanwhile when idle is counted too); "n/a"
# without perf or strace, or without the rights to trace.
futex_count() {  # pid in-topic back-topic
  local trace="$work/futex.$1" tracer
  if [[ "$(perf list syscalls:sys_enter_futex 2>/dev/null)" == *"sys_enter_futex "* ]]; then
    perf stat -x , -e syscalls:sys_enter_futex -p "$1" -o "$trace" & tracer=$!
  elif command -v strace >/dev/null; then
    strace -f -c -e trace=futex -p "$1" -o "$trace" 2>/dev/null & tracer=$!
  else
    echo n/a; return
  fi
  sleep 0.5  # attached before the first message
  taskset -c "$load_cores" "$load" "$uri" "$2" "$3" "$paced" 1000 >/dev/null || true
  kill -INT "$tracer" 2>/dev/null || true; wait "$tracer" 2>/dev/null || true
  # perf: "count,,event,..."; strace: the calls column of its "futex" row.
  awk -F , '/sys_enter_futex/ {print $1; exit}' "$trace" 2>/dev/null | grep . ||
    awk '$NF == "futex" {print $4; exit}' "$trace" 2>/dev/null | grep . || echo n/a
}
for who in relay paho ordalink; do
  case $who in relay) pid=$relay_pid ;; paho) pid=$paho_pid ;; ordalink) pid=$ordalink_pid ;; esac
  calls=$(futex_count "$pid" "bench/$who/in" "bench/$who/out")
  per_message=n/a; [[ $calls =~ ^[0-9]+$ ]] && per_message=$(python3 -c "print(round($calls / $paced, 2))")
  echo "$who futex-paced-1000/s calls=$calls per_message=$per_message"
done | tee "$work/futex.txt"

echo "compared sides on cores $server_cores, brokers and load on cores $load_cores"
python3 - "$work/results.txt" "$work/futex.txt" <<'PY'
import statistics, sys
values = {}
for line in open(sys.argv[1]):
    words = line.split()
    for field in words[2:]:
        key, value = field.split("=")
        values.setdefault((words[0], words[1], key), []).append(float(value))
futex = {}
for line in open(sys.argv[2]):
    words = line.split()
    value = words[-1].split("=")[1]
    futex[words[0]] = float(value) if value != "n/a" else float("nan")
def med(who, case, key):
    return statistics.median(values[(who, case, key)])
for who in ("direct", "relay", "paho", "ordalink"):
    print(f"median {who:8s}: paced p50 {med(who, 'paced-1000/s', 'p50_us'):.0f} us, p99 {med(who, 'paced-1000/s', 'p99_us'):.0f} us; "
          f"flat-out {med(who, 'flat-out', 'msgs_per_s'):.0f} msgs/s; lost {sum(values[(who, 'paced-1000/s', 'lost')]) + sum(values[(who, 'flat-out', 'lost')]):.0f}")
for who in ("relay", "paho", "ordalink"):
    print(f"median {who:8s}: flat-out through two brokers {med(who, 'flat-2b', 'msgs_per_s'):.0f} msgs/s; "
          f"lost {sum(values[(who, 'flat-2b', 'lost')]):.0f}")
for who in ("relay", "paho", "ordalink"):
    print(f"median {who:8s}: cpu {med(who, 'paced-1000/s', 'cpu_ms_per_1000'):.1f} ms per 1,000 messages at 1,000/s; "
          f"futex calls per message {futex.get(who, float('nan')):.2f}")
print(f"relay p50 - direct p50: {med('relay', 'paced-1000/s', 'p50_us') - med('direct', 'paced-1000/s', 'p50_us'):.0f} us")
def ratios(who, base):
    print(f"ratio {who}/{base} (medians): paced p50 {med(who, 'paced-1000/s', 'p50_us') / med(base, 'paced-1000/s', 'p50_us'):.2f}x, "
          f"paced p99 {med(who, 'paced-1000/s', 'p99_us') / med(base, 'paced-1000/s', 'p99_us'):.2f}x, "
          f"cpu per message {med(who, 'paced-1000/s', 'cpu_ms_per_1000') / med(base, 'paced-1000/s', 'cpu_ms_per_1000'):.2f}x, "
          f"flat-out msgs/s {med(who, 'flat-out', 'msgs_per_s') / med(base, 'flat-out', 'msgs_per_s'):.2f}x, "
          f"two brokers {med(who, 'flat-2b', 'msgs_per_s') / med(base, 'flat-2b', 'msgs_per_s'):.2f}x")
ratios("ordalink", "relay")
ratios("ordalink", "paho")
ratios("paho", "relay")
PY
