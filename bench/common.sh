# Shared helpers of the benchmark scripts (sourced, not run).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The default preset's tree, else the headless one.
build="${ORDALINK_BUILD:-$root/build/default}"
[[ -n "${ORDALINK_BUILD:-}" || -d "$build" ]] || build="$root/build/headless"
ordalink="${ORDALINK_PROGRAM:-$build/src/ordalink}"

# A comparison runs both sides (every process of each) on the same cores and its
# load and brokers on the others, so that neither side gets more of the machine
# and the load takes nothing from them: ORDALINK_BENCH_CORES and
# ORDALINK_BENCH_LOAD_CORES (taskset lists), by default the two halves.
cores_all=$(nproc --all)
cores_half=$(( cores_all > 1 ? cores_all / 2 : 1 ))
server_cores="${ORDALINK_BENCH_CORES:-0-$((cores_half - 1))}"
if (( cores_all > 1 )); then load_cores="${ORDALINK_BENCH_LOAD_CORES:-$cores_half-$((cores_all - 1))}"
else load_cores="${ORDALINK_BENCH_LOAD_CORES:-0}"; fi
# (taskset execs the command: $! of "taskset ... &" is the command's PID.)

# A TCP port on 127.0.0.1 nobody listens on right now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts mosquitto on 127.0.0.1:$1 (anonymous) on the load's cores, PID in $broker_pid.
start_broker() {
  local conf="$work/mosquitto.conf"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\nset_tcp_nodelay true\n' "$1" >"$conf"
  taskset -c "$load_cores" mosquitto -c "$conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "mosquitto did not start" >&2; return 1
}

# Waits until file $1 holds a line matching $2 (at most $3 s).
wait_for_line() {
  local deadline=$((SECONDS + ${3:-10}))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "timed out waiting for '$2' in $1" >&2; return 1; }
    sleep 0.02
  done
}

# Resident set size in kB and open descriptors of a process.
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
open_fds() { ls "/proc/$1/fd" | wc -l; }
