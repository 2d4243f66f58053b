#!/usr/bin/env bash
# Nodes of an earlier release and of this tree in one network link with each other in both
# roles, direct and relayed, and each relays for the other.
#
# The earlier node is built from git: revision ZARN_E2E_BASELINE (default: the last commit
# before the node's trust mends), cached in <build>/compat/<revision>. In the relay lab of
# fault_lib.sh (public relay-capable peers r1 and r2, nodes x and y behind NATs that hole
# punching cannot beat), first r1 and x run the earlier build and r2 and y this one, then every
# node the other build. Each round: every pair pings both ways (direct links with the earlier
# build as server and as client: r1 <-> r2, x <-> r2, y <-> r1; x <-> y relayed, through either
# build), then the relay x uses is killed and the relayed link comes back through the relay of
# the other build. Needs root; ZARN_BUILD_DIR is the release build. Exits 77 (skipped) when the
# repository has no such revision (a shallow clone).
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin compat

baseline="${ZARN_E2E_BASELINE:-3294d71e88e1b626a659cabbd5f60f4aa536019e}"

# The earlier zarn, built once per revision. The earlier tree needs the stylesheet that its
# hub embeds at configure time: it shares this tree's node_modules.
old_dir="$E2E_BUILD/compat/$baseline"
old_zarn="$old_dir/build/cmd/zarn/zarn"
if [ ! -x "$old_zarn" ]; then
  if ! git -C "$E2E_ROOT" cat-file -e "$baseline^{commit}" 2>/dev/null; then
    echo "compat: skipped: the repository has no revision $baseline"
    exit 77
  fi
  echo "compat: building zarn of $baseline in $old_dir"
  rm -rf "$old_dir"
  mkdir -p "$old_dir/src"
  git -C "$E2E_ROOT" archive "$baseline" | tar -x -C "$old_dir/src" &&
    ln -s "$E2E_ROOT/node_modules" "$old_dir/src/node_modules" &&
    cmake -S "$old_dir/src" -B "$old_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARN_WERROR=OFF >"$old_dir/build.log" 2>&1 &&
    cmake --build "$old_dir/build" --target zarn >>"$old_dir/build.log" 2>&1 ||
    { tail -n 30 "$old_dir/build.log" >&2; echo "compat: building $baseline failed" >&2; exit 1; }
fi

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
  local a b
  for a in r1 r2 x y; do
    for b in r1 r2 x y; do
      [ "$a" = "$b" ] && continue
      wait_for 60 ping_ok "$a" "$(fault_tun_ip "$b")" || { e2e_fail "no ping $a -> $b"; return 1; }
    done
  done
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
