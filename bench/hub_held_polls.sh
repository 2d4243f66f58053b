#!/usr/bin/env bash
# Holds many fetch-state polls on one hub (default 10000, or POLLS) and reports what they cost
# it: seeds a fresh root directory with bench/hub/hub_seed (one network of 254 registered peers),
# starts the hub on a free loopback port (pinned to CPUs 2-3) and runs tests/e2e/tools/held_polls
# against it (pinned to CPUs 4-5): RSS before and with every poll held, CPU while they wait, the
# time until each is answered after a registration changes the state, the CPU of the wave of 304
# answers when the holds end, and the bytes of an unchanged poll. Takes about 90 s. Needs an
# optimised build: bench/hub_held_polls.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
polls="${POLLS:-10000}"
hub="$build/cmd/hub/hub"
seed="$build/bench/hub/hub_seed"
tool="$build/tests/e2e/held_polls"
for bin in "$hub" "$seed" "$tool"; do
  [ -x "$bin" ] || { echo "hub_held_polls: $bin is missing (build $build first)" >&2; exit 1; }
done

dir="$(mktemp -d)"
hub_pid=""
cleanup() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

key="$("$seed" "$dir" 2>/dev/null)"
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
[ -n "$hub_pid" ] || { echo "hub_held_polls: the hub did not start" >&2; cat "$dir/hub.log" >&2; exit 1; }
echo "hub open file limit: $(awk '/Max open files/ {print $4}' "/proc/$hub_pid/limits")"
status=0
taskset -c 4-5 "$tool" "127.0.0.1:$port" "$key" "$polls" "$hub_pid" || status=$?
grep -v '"GET /peer/fetch-state/ HTTP/1.1" \(200\|304\) ' "$dir/hub.log" | grep -v '"POST /peer/init/' | head -20 >&2 || true
exit "$status"
