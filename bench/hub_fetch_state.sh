#!/usr/bin/env bash
# Measures the hub's "GET /peer/fetch-state/" for a network of 254 registered peers: seeds a
# fresh root directory with bench/hub/hub_seed, starts the hub on a free loopback port (pinned to
# CPUs 2-3) and runs wrk against it (pinned to CPUs 4-5). Prints requests/s and the 99th
# percentile latency. Needs an optimised build: bench/hub_fetch_state.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
command -v wrk >/dev/null || { echo "hub_fetch_state: wrk is not installed" >&2; exit 1; }
source "$root/bench/hub/seeded_hub.sh"
start_seeded_hub hub_fetch_state "$build"
auth="$(printf ':%s' "$key" | base64 -w0)"
out="$(taskset -c 4-5 wrk -t2 -c64 -d10s --latency -H "Authorization: Basic $auth" \
  "http://127.0.0.1:$port/peer/fetch-state/")"
echo "$out"
rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
echo "requests/s: $rps   p99: $p99   (goal: >= 5000 requests/s, p99 < 20ms)"
