#!/usr/bin/env bash
# This tree's nodes with the hub of an earlier release, one that neither tags nor holds its
# state answers and has no link reports: the nodes link as with any hub, ask for the state at
# the 64 s period (never faster), and send one link report each, which the hub refuses, then
# pause them.
#
# The earlier hub is built from git (fault_baseline_build). The relay lab of fault_lib.sh runs
# every node of this tree. Needs root; ZARN_BUILD_DIR is the release build. Exits 77 (skipped)
# when the repository has no such revision (a shallow clone).
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin old_hub

E2E_HUB_BIN="$(fault_baseline_build hub)/cmd/hub/hub" || exit $?

FAULT_NET=oh
FAULT_PREFIX=10.88.0
NODE_IP=([r1]=1 [r2]=2 [x]=3 [y]=4)

# hub_requests <regex> [from line]: how many of the hub's request lines match.
hub_requests() {
  tail -n "+${2:-1}" "$E2E_HUB_LOG" | grep -Ec -- "$1"
}

lab() {
  fault_relay_lab && fault_pairs_ping r1 r2 x y
}

# Over 70 s each of the four nodes asks for the state once or twice (its period is 64 s), and
# sends no link report after the one that the hub refused.
period() {
  local from polls reports
  from=$(($(wc -l <"$E2E_HUB_LOG") + 1))
  sleep 70
  polls="$(hub_requests '"GET /peer/fetch-state/ HTTP/1\.1" 200 ' "$from")"
  reports="$(hub_requests '"POST /peer/report/ ' "$from")"
  e2e_log "  in 70 s: $polls state polls, $reports link reports"
  [ "$polls" -ge 4 ] && [ "$polls" -le 8 ] ||
    { e2e_fail "$polls state polls of 4 nodes in 70 s, want 4 to 8"; return 1; }
  [ "$reports" = 0 ] || { e2e_fail "$reports link reports to a hub that refuses them"; return 1; }
  [ "$(hub_requests '"POST /peer/report/ HTTP/1\.1" 40[45] ')" -le 8 ] ||
    { e2e_fail "more than one refused link report per node start"; return 1; }
  local p
  for p in r1 r2 x y; do
    grep -q '"held": false' "$(node_state_dir "$p")/status.json" ||
      { e2e_fail "$p's status shows a held poll"; return 1; }
  done
}

e2e_scenario lab lab || { echo "old_hub: the lab failed"; exit 1; }
e2e_scenario period period
echo "old_hub: $failures failed"
[ "$failures" = 0 ]
