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
#
# Replays across a restart of a, the server: b's data datagrams and a keep-alive SYN are recorded
# on a's wire, a is restarted (kill -9 two seconds later, or SIGTERM at once), and the recorded
# datagrams are put on the wire again from another address (a's own): the SYN before b's next
# keep-alive, the data once the link is back. a must refuse them all as duplicates: the counters
# it accepted before the restart are kept in received_counters.json.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin restart

UDP_SEND="$E2E_BUILD/tests/e2e/udp_send"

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
  before="$(node_startup_count "$node")"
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
  after="$(node_startup_count "$node")"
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

# capture_payloads <name> <filter>: the UDP payload of every matching captured packet, in hex,
# one a line.
capture_payloads() {
  tcpdump -n -x -r "${CAP_FILE[$1]}" "$2" 2>/dev/null |
    awk '/^[0-9]/ { if (hex != "") print hex; hex = "" }
         /^[[:space:]]+0x[0-9a-f]+:/ { for (i = 2; i <= NF; i++) hex = hex $i }
         END { if (hex != "") print hex }' |
    while read -r hex; do
      local ihl=$((16#${hex:1:1} * 4))
      printf '%s\n' "${hex:$(((ihl + 8) * 2))}"
    done
}

# counter_of <hex datagram>: the header's counter (bytes 4-11, little-endian).
counter_of() {
  local h="$1"
  printf '%d' "$((16#${h:22:2}${h:20:2}${h:18:2}${h:16:2}${h:14:2}${h:12:2}${h:10:2}${h:8:2}))"
}

captured_any() { [ "$(e2e_capture_count "$1" "$2")" -gt 0 ]; }

# replay_once <signal>: records b's datagrams to a, restarts a with the signal, replays them.
replay_once() {
  local sig="$1" port=4001 a_ip=10.82.1.1
  local data="udp and dst port $port and udp[9] = 1 and udp[10] = 2 and udp[11] = 1"
  # SYNs are b's only control messages of more than 240 bytes on the wire.
  local syn="udp and dst port $port and udp[9] = 2 and udp[10] = 2 and udp[11] = 1 and greater 240"
  e2e_capture_start "rec-$sig" a "$(e2e_ifname ab)" "($data) or ($syn)" || return 1
  e2e_ping b "$(fault_tun_ip a)" 5 >/dev/null
  wait_for 12 captured_any "rec-$sig" "$syn" || { e2e_fail "no keep-alive SYN of b recorded"; return 1; }
  e2e_capture_stop "rec-$sig" "$data"
  local synhex datahex
  synhex="$(capture_payloads "rec-$sig" "$syn" | tail -n 1)"
  mapfile -t datahex < <(capture_payloads "rec-$sig" "$data" | tail -n 5)
  [ -n "$synhex" ] && [ "${#datahex[@]}" -gt 0 ] || { e2e_fail "nothing recorded"; return 1; }

  # kill -9 leaves what a stored in its last second unwritten: the recording is older.
  local from
  if [ "$sig" = KILL ]; then
    sleep 2
    e2e_is_ours "${NODE_PID[a]}" && kill -KILL "${NODE_PID[a]}"
  fi
  e2e_stop_node a
  from=$(($(node_lines a) + 1))
  fault_start_node a
  wait_for 10 slot_of a b '==> Server' "$from" || { e2e_fail "a did not start again"; return 1; }

  # b is silent until its next keep-alive: an old SYN from elsewhere must not take the link.
  local c
  c="$(counter_of "$synhex")"
  e2e_in a "$UDP_SEND" "$a_ip" "$port" "$synhex" || return 1
  wait_for 5 slot_of a b "Dropping control packet as duplicate: $c\$" "$from" ||
    { e2e_fail "SIG$sig: a took b's SYN $c of its earlier run"; return 1; }

  wait_for 20 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "no ping b -> a after the restart"; return 1; }
  local rx rx2 d n=0
  rx="$(node_rx_packets a)"
  for d in "${datahex[@]}"; do
    c="$(counter_of "$d")"
    e2e_in a "$UDP_SEND" "$a_ip" "$port" "$d" || return 1
    wait_for 5 slot_of a b "Dropping data packet as duplicate: $c\$" "$from" ||
      { e2e_fail "SIG$sig: a took b's data packet $c of its earlier run"; return 1; }
    n=$((n + 1))
  done
  sleep 0.5
  rx2="$(node_rx_packets a)"
  e2e_log "  SIG$sig: b's SYN and $n data packets of a's earlier run refused; a's TUN rx $rx -> $rx2"
  [ "$rx" = "$rx2" ] || { e2e_fail "replayed packets reached a's TUN"; return 1; }
  grep -q '"Counter"' "$(node_state_dir a)/received_counters.json" ||
    { e2e_fail "a kept no received counters"; return 1; }
}

scenario_replay() {
  replay_once KILL && replay_once TERM
}

e2e_scenario setup setup || { echo "restart: set-up failed"; exit 1; }
e2e_scenario client_restarts scenario_client
e2e_scenario server_restarts scenario_server
e2e_scenario replay_across_restart scenario_replay
echo "restart: $failures failed"
[ "$failures" = 0 ]
