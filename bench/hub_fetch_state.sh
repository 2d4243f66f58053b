#!/usr/bin/env bash
# Measures the hub's "GET /peer/fetch-state/" for a network of 254 registered peers: seeds a
# fresh root directory with bench/hub/hub_seed, starts the hub on a free loopback port (pinned to
# CPUs 2-3) and runs wrk against it (pinned to CPUs 4-5). Prints requests/s and the 99th
# percentile latency. Needs an optimised build: bench/hub_fetch_state.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
hub="$build/cmd/hub/hub"
seed="$build/bench/hub/hub_seed"
for bin in "$hub" "$seed"; do
  [ -x "$bin" ] || { echo "hub_fetch_state: $bin is missing (build $build first)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "hub_fetch_state: wrk is not installed" >&2; exit 1; }

dir="$(mktemp -d)"
hub_pid=""
cleanup() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

key="$("$seed" "$dir" 2>/dev/null)"
auth="$(printf ':%s' "$key" | base64 -w0)"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A free port: one that nobody answers on, and on which the hub then stays up.
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  listening "$port" && continue
  taskset -c 2-3 "$hub" -root-dir "$dir" -listen "127.0.0.1:$port" 2>"$dir/hub.log" &
  hub_pid=$!
  for _ in $(seq 100); do
    listening "$port" && break
    kill -0 "$hub_pid" 2>/dev/null || break
    sleep 0.05
  done
  listening "$port" && kill -0 "$hub_pid" 2>/dev/null && break
  wait "$hub_pid" 2>/dev/null || true
  hub_pid=""
done
[ -n "$hub_pid" ] || { echo "hub_fetch_state: the hub did not start" >&2; cat "$dir/hub.log" >&2; exit 1; }
out="$(taskset -c 4-5 wrk -t2 -c64 -d10s --latency -H "Authorization: Basic $auth" \
  "http://127.0.0.1:$port/peer/fetch-state/")"
echo "$out"
rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
echo "requests/s: $rps   p99: $p99   (goal: >= 5000 requests/s, p99 < 20ms)"
