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
tool="$build/tests/e2e/held_polls"
[ -x "$tool" ] || { echo "hub_held_polls: $tool is missing (build $build first)" >&2; exit 1; }
source "$root/bench/hub/seeded_hub.sh"
start_seeded_hub hub_held_polls "$build"
echo "hub open file limit: $(awk '/Max open files/ {print $4}' "/proc/$hub_pid/limits")"
status=0
taskset -c 4-5 "$tool" "127.0.0.1:$port" "$key" "$polls" "$hub_pid" || status=$?
unexpected_requests
exit "$status"
