#!/usr/bin/env bash
# One address floods the hub with 1,000 connections that never send a byte, more than the
# hub's descriptor limit (512 here) leaves room for; a node's poll from another address must
# still be answered, within 1 s. The hub refuses the flood's connections beyond its
# per-address limit (set to 32 by -max-conns-per-addr), says so once in its log, and serves the
# flooding address again once the flood has gone.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin hub_flood -e

flood=1000
limit=32

# The hub runs with a hard descriptor limit of 512 and the per-address limit of this test.
real_hub="$E2E_HUB_BIN"
E2E_HUB_BIN="$E2E_TMP/hub-512"
printf '#!/bin/sh\nulimit -n 512\nexec "%s" "$@" -max-conns-per-addr %s\n' "$real_hub" "$limit" \
  >"$E2E_HUB_BIN"
chmod +x "$E2E_HUB_BIN"

e2e_netns hub
port=8080
e2e_start_hub hub 127.0.0.1 "$port" "$E2E_TMP/hub"
nid="$(hub_create_network flood 10.78.0.0)"
hub_create_peer "$nid" 1 node1 "" 0 0
key="$(hub_api_key "$nid" 1)"

# poll <source address>: "status seconds" of a node's fetch-state from that address.
poll() {
  local out
  out="$(e2e_in hub curl -sS --max-time 5 -o /dev/null -w '%{http_code} %{time_total}' \
    --interface "$1" -u ":$key" "http://127.0.0.1:$port/peer/fetch-state/" 2>/dev/null || true)"
  printf '%s\n' "${out:-000 5}"
}

# The flood: bash holds its connections open (those the hub closes as well) until killed.
e2e_spawn "$E2E_TMP/flood.log" hub bash -c "ulimit -n 4096
  for i in \$(seq $flood); do exec {fd}<>/dev/tcp/127.0.0.1/$port || exit 1; done
  echo ready; exec sleep 60"
flood_pid=$E2E_LAST_PID
wait_for 20 grep -q ready "$E2E_TMP/flood.log" || { e2e_fail "the flood did not connect"; exit 1; }
sleep 1

problems=0
for i in 1 2 3; do
  read -r code secs <<<"$(poll 127.0.0.2)"
  e2e_log "node poll $i from 127.0.0.2 during the flood: $code in ${secs}s"
  if [ "$code" != 200 ] || ! awk -v s="$secs" 'BEGIN { exit !(s < 1) }'; then
    e2e_log "FAILED: the node's poll answered $code in ${secs}s, want 200 within 1 s"
    problems=$((problems + 1))
  fi
done
refusals="$(grep -c "http: 127.0.0.1 has $limit connections open without credentials: refusing more" \
  "$E2E_HUB_LOG" || true)"
if [ "$refusals" != 1 ]; then
  e2e_log "FAILED: the hub logged the refusal $refusals times, want once"
  problems=$((problems + 1))
fi

e2e_stop "$flood_pid" || true  # the flood ends by the signal: not a failure
sleep 1
read -r code secs <<<"$(poll 127.0.0.1)"
e2e_log "node poll from 127.0.0.1 after the flood: $code in ${secs}s"
[ "$code" = 200 ] || { e2e_log "FAILED: the flooding address is not served after the flood"; problems=$((problems + 1)); }
e2e_running "$E2E_HUB_PID" || { e2e_log "FAILED: the hub is not running"; problems=$((problems + 1)); }

if [ "$problems" -ne 0 ]; then
  e2e_dump_logs
  exit 1
fi
e2e_log "PASS: a node is served while one address floods the hub"
