#!/usr/bin/env bash
# Load test of the REST API server with wrk: reads and writes over kept-alive
# connections (2 threads, 32 connections, 3 s each), plus the in-process
# round-trip and WebSocket codec benchmarks. Needs a built tree (default preset).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="${ORDALINK_BENCH:-$root/build/default/bench/ordalink_bench}"
[[ -n "${ORDALINK_BENCH:-}" || -x "$bench" ]] || bench="$root/build/headless/bench/ordalink_bench"
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
exec "$bench" --benchmark_filter='RESTAPI|WebSocket' "$@"
