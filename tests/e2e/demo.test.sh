#!/usr/bin/env bash
# scripts/demo with the programs of this build: --once must bring the tunnel up both ways and
# leave nothing behind; an interrupted demo must leave nothing behind either.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin demo

# scripts/demo reads both; leftovers looks for the demo's files in ZARN_TEST_TMPDIR.
export ZARN_BUILD_DIR ZARN_TEST_TMPDIR="${ZARN_TEST_TMPDIR:-/tmp}"

out="$E2E_TMP/demo.out"
demo_pid=""
stop_demo() {
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null
  wait 2>/dev/null
}
E2E_ON_EXIT=stop_demo

failures=0
fail() {
  echo "FAIL $1"
  echo "----- demo output"
  cat "$out"
  failures=$((failures + 1))
}

# leftovers <demo pid>: prints whatever the demo with that PID left: namespaces, links, files.
leftovers() {
  local id="zt$1"
  ip netns list | grep "^$id-"
  ip -o link show | grep -o "$id-[a-z0-9]*"
  ls -d "$ZARN_TEST_TMPDIR/$id."* 2>/dev/null
  # The hub runs in the host's namespace with its root directory in the demo's temporary one.
  pgrep -a -f -- "-root-dir $ZARN_TEST_TMPDIR/$id\\."
  return 0
}

# still_running <pid>...: prints the PIDs that still exist.
still_running() {
  local p
  for p in "$@"; do
    kill -0 "$p" 2>/dev/null && echo "$p"
  done
  return 0
}

once() {
  local t0=$SECONDS
  "$E2E_ROOT/scripts/demo" --once >"$out" 2>&1 &
  demo_pid=$!
  wait "$demo_pid"
  local rc=$?
  local pid=$demo_pid
  demo_pid=""
  [ "$rc" = 0 ] || { fail "demo --once exited with $rc"; return; }
  local want
  for want in '^  hub: +http://[0-9.]+:[0-9]+/' '^  admin password: +/' \
    '^  ping one -> two: rtt ' '^  ping two -> one: rtt ' '^demo: done \(--once\)'; do
    grep -Eq "$want" "$out" || { fail "demo output lacks /$want/"; return; }
  done
  local left
  left="$(leftovers "$pid")"
  [ -z "$left" ] || { fail "demo --once left: $left"; return; }
  grep -E '^  ping|tunnel up' "$out"
  echo "PASS demo --once ($((SECONDS - t0)) s)"
}

# status_check <demo pid>: each running node has written its status file, and `zarn -status`, run
# in the node's namespace with its HOME, tells the node as running. The node that registered
# second lists the other one already; the first learns the other's key at its first poll of the
# hub, a minute on, when the link comes up too (the lab test checks up, direct and relayed).
status_check() {
  local id="zt$1" me other home table listed=0 try
  for me in one two; do
    other=two
    [ "$me" = two ] && other=one
    home="$(ls -d "$ZARN_TEST_TMPDIR/$id."*/"home-$me" 2>/dev/null | head -n 1)"
    [ -n "$home" ] || { fail "no home directory of node $me"; return 1; }
    # The first file may come before the state machines took the peers from state.json; the
    # next one follows within a second.
    for try in $(seq 25); do
      table="$(ip netns exec "$id-$me" env HOME="$home" "$ZARN_BUILD_DIR/cmd/zarn/zarn" \
        -status -name demo 2>&1)" && grep -Eq "^[12] +$other " <<<"$table" && break
      sleep 0.2
    done
    [ -s "$home/.zarn/demo/status.json" ] || { fail "node $me wrote no status.json"; return 1; }
    grep -q "; node running (PID " <<<"$table" || { fail "zarn -status of node $me: $table"; return 1; }
    if grep -Eq "^[12] +$other +(public|plain) +(up|down) " <<<"$table"; then
      listed=$((listed + 1))
    fi
    echo "status of node $me:"
    echo "$table"
  done
  [ "$listed" -gt 0 ] || { fail "neither node's status lists the other"; return 1; }
}

interrupted() {
  local t0=$SECONDS
  # A background job starts with SIGINT ignored, which the demo could not trap; env gives it
  # the default disposition back, as a terminal's Ctrl-C finds it.
  env --default-signal=INT "$E2E_ROOT/scripts/demo" >"$out" 2>&1 &
  demo_pid=$!
  local pid=$demo_pid i want
  for i in $(seq 100); do
    grep -q '^demo: waiting for the tunnel' "$out" && break
    sleep 0.2
  done
  grep -q '^demo: waiting for the tunnel' "$out" || { fail "the demo did not start its nodes"; return; }
  # The hub and both nodes run by now; note the processes in the demo's namespaces.
  local procs
  procs="$(ip netns pids "zt$pid-one"; ip netns pids "zt$pid-two")"
  [ -n "$procs" ] || { fail "no processes in the demo's namespaces"; return; }
  # The same look that must find nothing afterwards sees the running demo's pieces now.
  local running
  running="$(leftovers "$pid")"
  for want in "zt$pid-one" "zt$pid-two" "zt$pid-h" "-root-dir "; do
    grep -qF -- "$want" <<<"$running" || { fail "the leftover check does not see $want"; return; }
  done
  status_check "$pid"
  kill -INT "$pid"
  wait "$pid"
  local rc=$?
  demo_pid=""
  [ "$rc" = 130 ] || { fail "interrupted demo exited with $rc, want 130"; return; }
  local left
  # shellcheck disable=SC2086
  left="$(leftovers "$pid"; still_running $procs)"
  [ -z "$left" ] || { fail "interrupted demo left: $left"; return; }
  echo "PASS demo interrupted ($((SECONDS - t0)) s)"
}

once
interrupted
[ "$failures" = 0 ]
