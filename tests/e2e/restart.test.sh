#!/usr/bin/env bash
# Restarted nodes: a node that starts again numbers its packets above everything its peers saw
# from it, so their replay windows take its packets at once, and startup_count.json rises by one
# per start. Two nodes with public addresses on one wire, the hub beside a:
#
#   a 10.82.1.1 (byte 1, server; hub :8080) ---- 10.82.1.2 b (byte 2, client)
#
# b, the client, is restarted (by SIGTERM and by kill -9, in turn): pings b -> a must pass within
# two seconds of its start. a, the server, is restarted: b's keep-alive (every 8 s) brings the
# link back, so pings must pass within 12 s. Neither peer may drop a packet of the restarted
# node as a duplicate. Needs root; ZARN_BUILD_DIR is the release build.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"

[ "$(id -u)" = 0 ] || { echo "restart: needs root" >&2; exit 1; }
build="${ZARN_BUILD_DIR:?ZARN_BUILD_DIR must name the build directory}"
e2e_find_bins "$build" || exit 1
e2e_init "${ZARN_TEST_TMPDIR:-/tmp}"
source "$here/fault_lib.sh"

FAULT_NET=rst
FAULT_PREFIX=10.83.0
NODE_IP=([a]=1 [b]=2)
RESTARTS="${ZARN_E2E_RESTARTS:-4}"

setup() {
  e2e_netns a && e2e_netns b || return 1
  e2e_veth a ab 10.82.1.1/24 b ba 10.82.1.2/24 || return 1
  e2e_start_hub a 0.0.0.0 8080 "$E2E_TMP/hub" || return 1
  NODE_HUB=([a]=http://127.0.0.1:8080 [b]=http://10.82.1.1:8080)
  local nid
  nid="$(hub_create_network "$FAULT_NET" "$FAULT_PREFIX.0")" || return 1
  hub_create_peer "$nid" 1 a 10.82.1.1 4001 0 && hub_create_peer "$nid" 2 b 10.82.1.2 4002 0 || return 1
  NODE_KEY[a]="$(hub_api_key "$nid" 1)" && NODE_KEY[b]="$(hub_api_key "$nid" 2)" || return 1
  fault_start_registered a b || return 1
  wait_for 30 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "no ping b -> a"; return 1; }
  # Some traffic both ways, so that both windows stand far above zero.
  e2e_ping b "$(fault_tun_ip a)" 5 >/dev/null
  e2e_ping a "$(fault_tun_ip b)" 5 >/dev/null
}

# restart_once <node> <peer> <signal> <max secs> <round>: restarts the node, measures how long
# until pings from it to the peer pass, and checks the peer's log and the start-up count.
restart_once() {
  local node="$1" peer="$2" sig="$3" max="$4" round="$5"
  local before from_peer from_node t0 secs
  before="$(fault_startup_count "$node")"
  from_peer=$(($(node_lines "$peer") + 1))
  if [ "$sig" = KILL ]; then
    e2e_is_ours "${NODE_PID[$node]}" && kill -KILL "${NODE_PID[$node]}"
  fi
  e2e_stop_node "$node"
  from_node=$(($(node_lines "$node") + 1))
  fault_start_node "$node"
  t0="$(now)"
  wait_for $((max + 5)) node_logged "$node" '^\[Main\] Listening on :' "$from_node" ||
    { e2e_fail "$node did not start again"; return 1; }
  if ! wait_for $((max + 10)) ping_ok "$node" "$(fault_tun_ip "$peer")"; then
    e2e_fail "round $round: no ping $node -> $peer after the restart"
    return 1
  fi
  secs="$(elapsed "$t0")"
  e2e_ping "$peer" "$(fault_tun_ip "$node")" 3 >/dev/null
  local after dups
  after="$(fault_startup_count "$node")"
  dups="$(count_logged "$peer" 'Dropping (data|control) packet as duplicate: ' "$from_peer")"
  e2e_log "  round $round: $node (SIG$sig) reached $peer after $secs s; startup count $before -> $after; duplicates dropped by $peer: $dups"
  [ "$after" = $((before + 1)) ] || { e2e_fail "startup count $before -> $after"; return 1; }
  [ "$dups" = 0 ] || { e2e_fail "$peer dropped packets of the restarted $node as duplicates"; return 1; }
  awk -v s="$secs" -v m="$max" 'BEGIN { exit !(s <= m) }' ||
    { e2e_fail "round $round: $node took $secs s, more than $max s"; return 1; }
}

scenario_client() {
  local i sig
  for i in $(seq "$RESTARTS"); do
    sig=TERM
    [ $((i % 2)) = 0 ] && sig=KILL
    restart_once b a "$sig" 2 "$i" || return 1
  done
}

scenario_server() {
  local i sig
  for i in 1 2; do
    sig=TERM
    [ "$i" = 2 ] && sig=KILL
    restart_once a b "$sig" 12 "$i" || return 1
  done
}

e2e_scenario setup setup || { echo "restart: set-up failed"; exit 1; }
e2e_scenario client_restarts scenario_client
e2e_scenario server_restarts scenario_server
echo "restart: $failures failed"
[ "$failures" = 0 ]
