#!/usr/bin/env bash
# Nodes of an earlier release and of this tree in one network link with each other in both
# roles, direct and relayed, and each relays for the other.
#
# The earlier node is built from git (fault_baseline_build). In the relay lab of
# fault_lib.sh (public relay-capable peers r1 and r2, nodes x and y behind NATs that hole
# punching cannot beat), first r1 and x run the earlier build and r2 and y this one, then every
# node the other build. Each round: every pair pings both ways (direct links with the earlier
# build as server and as client: r1 <-> r2, x <-> r2, y <-> r1; x <-> y relayed, through either
# build), then the relay x uses is killed and the relayed link comes back through the relay of
# the other build. Needs root; ZARN_BUILD_DIR is the release build. Exits 77 (skipped) when the
# repository has no such revision (a shallow clone).
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin compat

# The earlier zarn, built once per revision.
old_zarn="$(fault_baseline_build zarn)/cmd/zarn/zarn" || exit $?

FAULT_NET=cp
FAULT_PREFIX=10.87.0
NODE_IP=([r1]=1 [r2]=2 [x]=3 [y]=4)

# builds <earlier nodes...>: those nodes run the earlier program, the others this tree's.
builds() {
  local p
  for p in r1 r2 x y; do unset "NODE_BIN[$p]"; done
  for p in "$@"; do NODE_BIN[$p]="$old_zarn"; done
  e2e_log "  earlier build: $*; this tree: the others"
}

# every_pair_pings [x's log line where the round began]: both directions of every pair, within a
# minute each.
every_pair_pings() {
  fault_pairs_ping r1 r2 x y || return 1
  slot_of x y 'RELAYED \| UP' "${1:-1}" || { e2e_fail "the link x <-> y is not relayed"; return 1; }
}

round_first() {
  builds r1 x
  fault_relay_lab && every_pair_pings && fault_relay_failover
}

# The same state directories, every node on the other build, started as fault_start_registered
# starts them: one after the other, each listening before the next.
round_swapped() {
  local p from x_from
  for p in r1 r2 x y; do e2e_stop_node "$p"; done
  x_from=$(($(node_lines x) + 1))
  builds r2 y
  for p in r1 r2 x y; do
    from=$(($(node_lines "$p") + 1))
    fault_start_node "$p"
    wait_for 20 node_logged "$p" '^\[Main\] Listening on :' "$from" || { e2e_fail "$p did not start"; return 1; }
  done
  every_pair_pings "$x_from" && fault_relay_failover
}

e2e_scenario first round_first || { echo "compat: the first round failed"; exit 1; }
e2e_scenario swapped round_swapped
echo "compat: $failures failed"
[ "$failures" = 0 ]
