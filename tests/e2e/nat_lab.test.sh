#!/usr/bin/env bash
# The NAT lab: a hub and five nodes of one network in network namespaces around an "internet"
# that routes between public segments.
#
#   hub     198.51.100.2                     (plain HTTP on :8080)
#   relay   198.51.100.10 (later .11)        public address, relay; peer 1
#   nat1    203.0.113.2  masquerade          LAN 192.168.1.0/24: a (peer 2)
#   nat2    203.0.113.10 masquerade          LAN 192.168.2.0/24: b (peer 3)
#   nat3    203.0.113.18 masquerade with random ports (hole punching cannot beat it)
#                                            LAN 192.168.3.0/24 on a bridge: c (peer 4), d (peer 5)
#
# The NAT routers drop unsolicited packets from their uplink, as home routers do. The tunnel
# network is 10.66.0.0/24. Each scenario prints PASS or FAIL with its time; the script exits
# non-zero if any failed. Needs root; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin nat_lab

UDP_SEND="$E2E_BUILD/tests/e2e/udp_send"
TCP_SINK="$E2E_BUILD/tests/e2e/tcp_sink"

NET=lab
NET_PREFIX=10.66.0
RELAY_IP=198.51.100.10
RELAY_IP2=198.51.100.11

# Peers: name, namespace, address byte, public IP, port, relay flag.
PEERS=(relay a b c d)
NODE_IP=([relay]=1 [a]=2 [b]=3 [c]=4 [d]=5)
declare -A P_PUB=([relay]=$RELAY_IP [a]="" [b]="" [c]="" [d]="")
declare -A P_PORT=([relay]=4001 [a]=4002 [b]=4003 [c]=4004 [d]=4005)
declare -A P_RELAY=([relay]=1 [a]=0 [b]=0 [c]=0 [d]=0)
NETWORK_ID=""

tun_ip() { printf '%s.%s' "$NET_PREFIX" "${NODE_IP[$1]}"; }

build_topology() {
  local ns
  for ns in inet hub relay nat1 a nat2 b nat3 c d; do
    e2e_netns "$ns" || return 1
  done
  e2e_in inet sysctl -qw net.ipv4.ip_forward=1
  e2e_veth inet h0 198.51.100.1/29 hub h1 198.51.100.2/29 &&
    e2e_veth inet r0 198.51.100.9/29 relay r1 $RELAY_IP/29 &&
    e2e_veth inet n1 203.0.113.1/29 nat1 w1 203.0.113.2/29 &&
    e2e_veth inet n2 203.0.113.9/29 nat2 w2 203.0.113.10/29 &&
    e2e_veth inet n3 203.0.113.17/29 nat3 w3 203.0.113.18/29 &&
    e2e_veth nat1 l1 192.168.1.1/24 a e1 192.168.1.2/24 &&
    e2e_veth nat2 l2 192.168.2.1/24 b e2 192.168.2.2/24 || return 1
  # The third LAN is a bridge in nat3 with c and d on it.
  local br
  br="$(e2e_ifname br3)"
  ip -n "$E2E_ID-nat3" link add "$br" type bridge &&
    e2e_addr_up nat3 "$br" 192.168.3.1/24 &&
    e2e_veth nat3 c0 "" c e3 192.168.3.2/24 &&
    e2e_veth nat3 d0 "" d e4 192.168.3.3/24 &&
    ip -n "$E2E_ID-nat3" link set "$(e2e_ifname c0)" master "$br" &&
    ip -n "$E2E_ID-nat3" link set "$(e2e_ifname d0)" master "$br" || return 1
  ip -n "$E2E_ID-hub" route add default via 198.51.100.1 &&
    ip -n "$E2E_ID-relay" route add default via 198.51.100.9 &&
    ip -n "$E2E_ID-nat1" route add default via 203.0.113.1 &&
    ip -n "$E2E_ID-nat2" route add default via 203.0.113.9 &&
    ip -n "$E2E_ID-nat3" route add default via 203.0.113.17 &&
    ip -n "$E2E_ID-a" route add default via 192.168.1.1 &&
    ip -n "$E2E_ID-b" route add default via 192.168.2.1 &&
    ip -n "$E2E_ID-c" route add default via 192.168.3.1 &&
    ip -n "$E2E_ID-d" route add default via 192.168.3.1 || return 1
  e2e_nat_router nat1 w1 && e2e_nat_router nat2 w2 && e2e_nat_router nat3 w3 random,fully-random
}

setup_hub() {
  e2e_start_hub hub 198.51.100.2 8080 "$E2E_TMP/hub" || return 1
  NETWORK_ID="$(hub_create_network "$NET" "$NET_PREFIX.0")" || return 1
  local p
  for p in "${PEERS[@]}"; do
    hub_create_peer "$NETWORK_ID" "${NODE_IP[$p]}" "$p" "${P_PUB[$p]}" "${P_PORT[$p]}" \
      "${P_RELAY[$p]}" || return 1
    NODE_KEY[$p]="$(hub_api_key "$NETWORK_ID" "${NODE_IP[$p]}")" || return 1
  done
}

# status_row <node> <peer>: the peer's line in the table of `zarn -status`, run in the node's
# namespace with its HOME, with its columns joined by single spaces.
status_row() {
  e2e_in "${NODE_NS[$1]}" env HOME="${NODE_HOME[$1]}" "$E2E_ZARN_BIN" -status -name "$NET" |
    awk -v ip="${NODE_IP[$2]}" '$1 == ip' | tr -s ' '
}

# status_shows <node> <peer> <extended regex>: the peer's status line matches the regex. The file
# trails the links by up to a second, so callers wait for it.
status_shows() { status_row "$1" "$2" | grep -Eq -- "$3"; }

# --- scenarios ----------------------------------------------------------------------------------

# When the nodes were first started (seconds since the epoch).
T_NODES_STARTED=""

scenario_registration() {
  local p
  T_NODES_STARTED="$(now)"
  for p in "${PEERS[@]}"; do
    e2e_start_node "$p" "$p" "$NET" "${NODE_KEY[$p]}"
  done
  for p in "${PEERS[@]}"; do
    if ! wait_for 20 node_logged "$p" '^\[Main\] Listening on :'; then
      e2e_fail "$p did not start"
      return 1
    fi
    node_logged "$p" '^\[Main\] Initializing\.\.\.$' || { e2e_fail "$p did not register"; return 1; }
    node_logged "$p" '^Initialization successful\.$' || { e2e_fail "$p: no success line"; return 1; }
    [ -s "$(node_state_dir "$p")/config.json" ] || { e2e_fail "$p has no config.json"; return 1; }
    [ "$(node_startup_count "$p")" = 1 ] || { e2e_fail "$p: startup count not 1"; return 1; }
  done
  # The hub hands every node the keys that the others registered.
  local state key
  state="$(hub_fetch_state "${NODE_KEY[relay]}")" || return 1
  for p in "${PEERS[@]}"; do
    key="$(json_field PubKey <"$(node_state_dir "$p")/config.json")"
    [ -n "$key" ] || { e2e_fail "$p: no PubKey in config.json"; return 1; }
    grep -qF "\"PubKey\":\"$key\"" <<<"$state" ||
      { e2e_fail "the hub's state lacks the key of $p: $key"; return 1; }
  done

  # A restart keeps the configuration and raises the start-up count.
  local before after from
  before="$(cat "$(node_state_dir a)/config.json")"
  e2e_stop_node a
  from=$(($(node_lines a) + 1))
  e2e_start_node a a "$NET" "${NODE_KEY[a]}"
  wait_for 20 node_logged a '^\[Main\] Listening on :' "$from" || { e2e_fail "a did not restart"; return 1; }
  if node_logged a 'Initializ' "$from"; then
    e2e_fail "a registered again after a restart"
    return 1
  fi
  after="$(cat "$(node_state_dir a)/config.json")"
  [ "$before" = "$after" ] || { e2e_fail "config.json of a changed on restart"; return 1; }
  [ "$(node_startup_count a)" = 2 ] || { e2e_fail "a: startup count $(node_startup_count a), want 2"; return 1; }
}

scenario_nated_to_public() {
  # Nodes that registered before the others learn of them from the hub within a second (their
  # held polls are answered); links to them come up a few seconds after the start.
  if ! wait_for 20 ping_ok a "$(tun_ip relay)"; then
    e2e_fail "no ping from a to the relay within 20 s"
    return 1
  fi
  e2e_log "  a reaches the relay $(elapsed "$T_NODES_STARTED") s after the nodes' start"
  slot_of a relay 'CLIENT \| DIRECT  \| UP   \| ' || { e2e_fail "a's link to the relay is not direct"; return 1; }
  slot_of relay a 'SERVER \| DIRECT  \| UP   \| ' || { e2e_fail "the relay's link to a is not direct"; return 1; }
  e2e_log "  a -> relay: $(e2e_ping a "$(tun_ip relay)" 3)"
}

# When b saw its link to a turn direct (seconds since the epoch).
T_AB_DIRECT=""

# wait_direct <client> <server> <secs>: waits for the client's "Successful probe to" line for the
# server and prints the time it saw it.
wait_direct() {
  wait_for "$3" slot_of "$1" "$2" 'Successful probe to ' || return 1
  now
}

# ping_pair <x> <y>, once their link is direct: lets it settle, pings both ways and logs the
# times, and prints the moment the pings started (the captures count from there).
ping_pair() {
  local x="$1" y="$2" t0
  sleep 2
  t0="$(now)"
  wait_for 10 ping_ok "$x" "$(tun_ip "$y")" || { e2e_fail "no ping $x -> $y"; return 1; }
  e2e_log "  $x -> $y: $(e2e_ping "$x" "$(tun_ip "$y")" 5)"
  e2e_log "  $y -> $x: $(e2e_ping "$y" "$(tun_ip "$x")" 5)"
  echo "$t0"
}

scenario_nated_pair() {
  # b (3) is the client of a (2): relayed first, then direct after probing.
  T_AB_DIRECT="$(wait_direct b a 90)" || { e2e_fail "a and b never went direct"; return 1; }
  slot_of b a 'RELAYED \| UP   \| ' ||
    { e2e_fail "b's link to a was not relayed before the probe"; return 1; }
  local t0
  t0="$(ping_pair a b)" || return 1
  local before after direct
  before="$(e2e_capture_count relay "$(tunnel_between 2 3)" 0 "$T_AB_DIRECT")"
  after="$(e2e_capture_count relay "$(tunnel_between 2 3)" "$t0")"
  direct="$(e2e_capture_count nat1 "$(tunnel_between 2 3)" "$t0")"
  e2e_log "  a<->b datagrams at the relay: $before before the probe, $after after; on nat1's uplink after: $direct"
  [ "$before" -gt 0 ] || { e2e_fail "a<->b never passed the relay"; return 1; }
  [ "$after" = 0 ] || { e2e_fail "a<->b still pass the relay after probing"; return 1; }
  [ "$direct" -gt 0 ] || { e2e_fail "a<->b datagrams not seen on the direct path"; return 1; }

  # b's status file tells the link to a as up and direct at the address the probe found.
  local addr
  addr="$(grep -Eo '^002 +a: .*Successful probe to [0-9.]+:[0-9]+' "${NODE_LOG[b]}" | tail -n 1 |
    sed 's/.*Successful probe to //')"
  [ -n "$addr" ] || { e2e_fail "no probed address of a in b's log"; return 1; }
  if ! wait_for 5 status_shows b a "^2 a plain up direct ${addr//./\\.} [0-9]+s ago( |$)"; then
    e2e_fail "b's status for a: '$(status_row b a)', want up and direct at $addr"
    return 1
  fi
  e2e_log "  b's status for a: $(status_row b a)"
}

scenario_lan_pair() {
  # d (5) is the client of c (4); c's announcements on the LAN lead d to its LAN address.
  wait_direct d c 120 >/dev/null || { e2e_fail "c and d never went direct"; return 1; }
  slot_of d c 'Successful probe to 192\.168\.3\.2:4004\.' ||
    { e2e_fail "d went direct to c at another address than its LAN one"; return 1; }
  local t0
  t0="$(ping_pair c d)" || return 1
  local after
  after="$(e2e_capture_count nat3 "$(tunnel_between 4 5)" "$t0")"
  e2e_log "  c<->d datagrams on nat3's uplink after the probe: $after"
  if [ "$after" != 0 ]; then
    e2e_log "  c's last lines for d:"
    grep -E '^005 +d: ' "${NODE_LOG[c]}" | tail -n 8 | sed 's/^/    /' >&2
    e2e_fail "c<->d datagrams left the LAN"
    return 1
  fi
}

# transfer <from> <to> <port>: sends the 100 MB file through the tunnel and compares sha256.
transfer() {
  local from="$1" to="$2" port="$3" out="$E2E_TMP/received-$2"
  local log="$E2E_TMP/sink-$to.log"
  e2e_spawn "$log" "$to" bash -c "'$TCP_SINK' $port > '$out'"
  local sink=$E2E_LAST_PID
  wait_for 10 grep -q listening "$log" || { e2e_fail "tcp_sink did not start: $(cat "$log")"; return 1; }
  local t0
  t0="$(now)"
  if ! timeout 180 ip netns exec "$E2E_ID-$from" bash -c \
    "cat '$E2E_TMP/blob' > /dev/tcp/$(tun_ip "$to")/$port"; then
    e2e_fail "sending from $from to $to failed"
    return 1
  fi
  if ! wait_for 30 e2e_ended "$sink"; then
    e2e_fail "the receiver did not finish"
    return 1
  fi
  e2e_stop "$sink"
  local secs got
  secs="$(elapsed "$t0")"
  got="$(sha256sum <"$out" | cut -d' ' -f1)"
  rm -f "$out"
  e2e_log "  $from -> $to: 100 MiB in $secs s"
  [ "$got" = "$BLOB_SHA" ] || { e2e_fail "sha256 mismatch $from -> $to: $got"; return 1; }
}

scenario_transfers() {
  head -c 100M /dev/urandom >"$E2E_TMP/blob"
  BLOB_SHA="$(sha256sum <"$E2E_TMP/blob" | cut -d' ' -f1)"
  # a and b are direct by now.
  transfer b a 5001 || return 1
  # a and c stay relayed: c's NAT gives every destination another random port.
  wait_for 30 ping_ok a "$(tun_ip c)" || { e2e_fail "no ping a -> c"; return 1; }
  slot_of c a 'RELAYED \| UP   \| ' || { e2e_fail "c's link to a is not relayed and up"; return 1; }
  if ! wait_for 5 status_shows c a '^2 a plain up relayed via 1 - [0-9]+s ago( |$)'; then
    e2e_fail "c's status for a: '$(status_row c a)', want up and relayed via 1"
    return 1
  fi
  status_shows c relay "^1 relay relay up direct ${RELAY_IP//./\\.}:${P_PORT[relay]} " ||
    { e2e_fail "c's status for the relay: '$(status_row c relay)'"; return 1; }
  e2e_log "  c's status for a: $(status_row c a); for the relay: $(status_row c relay)"
  local t0
  t0="$(now)"
  transfer a c 5002 || return 1
  if slot_of c a 'Successful probe to '; then
    e2e_fail "a and c went direct through the randomising NAT"
    return 1
  fi
  local relayed
  relayed="$(e2e_capture_count relay "$(tunnel_between 2 4)" "$t0")"
  e2e_log "  a<->c datagrams at the relay during the transfer: $relayed"
  [ "$relayed" -gt 50000 ] || { e2e_fail "the a -> c transfer did not pass the relay"; return 1; }
  rm -f "$E2E_TMP/blob"
}

# matrix_shows <from> <to> <class> <text>: the hub's network page has the link matrix cell of
# from's view of to, with that class and text.
matrix_shows() {
  hub_get "/admin/network/view/?NetworkID=$NETWORK_ID" |
    grep -Eq "<td class=\"$3\" title=\"$1 \(${NODE_IP[$1]}\) to $2 \(${NODE_IP[$2]}\): [^\"]*\">$4</td>"
}

matrix_agrees() {
  local page
  page="$(hub_get "/admin/network/view/?NetworkID=$NETWORK_ID")" && ! grep -q ' disagree"' <<<"$page"
}

# status_counts <node> <peer>: "TX-BYTES RX-BYTES" of the peer's status line (an up link's line
# ends in the counters and the handshake's "Ns ago").
status_counts() { status_row "$1" "$2" | awk '{ print $(NF - 5), $(NF - 3) }'; }

# The nodes' link reports reach the hub's matrix: the direct and relayed links of the lab, each
# seen from both ends; the counters of the relayed transfer are in c's status.
scenario_link_matrix() {
  local pair
  for pair in "a b direct D" "b a direct D" "c relay direct D" "relay c direct D" \
    "c a relayed R1" "a c relayed R1"; do
    # shellcheck disable=SC2086
    if ! wait_for 15 matrix_shows $pair; then
      e2e_fail "the hub's link matrix lacks $pair"
      return 1
    fi
  done
  # A pair whose path changes may disagree for one report's time, never for long.
  if ! wait_for 15 matrix_agrees; then
    e2e_fail "the link matrix shows a disagreement in a settled lab"
    return 1
  fi
  local p
  for p in "${PEERS[@]}"; do
    if node_logged "$p" '^\[Reporter\] '; then
      e2e_fail "$p: $(grep -m1 '^\[Reporter\] ' "${NODE_LOG[$p]}")"
      return 1
    fi
  done
  local tx rx
  read -r tx rx <<<"$(status_counts c a)"
  e2e_log "  c's counters for a: $tx bytes sent, $rx bytes received"
  [ "$((tx > rx ? tx : rx))" -gt 100000000 ] ||
    { e2e_fail "c's status for a does not count the 100 MiB: $(status_row c a)"; return 1; }
}

# flip_byte <hex> <offset>: the hex datagram with the byte at offset inverted.
flip_byte() {
  local hex="$1" i=$(($2 * 2))
  printf '%s%02x%s' "${hex:0:i}" $((16#${hex:i:2} ^ 0xff)) "${hex:i+2}"
}

scenario_replay() {
  # One ping from a to the relay, captured in a's namespace; then the captured data datagram is
  # put on the wire again from a's namespace, unchanged and altered.
  local data="udp and dst port ${P_PORT[relay]} and udp[9] = 1 and udp[10] = 2"
  e2e_capture_start sent a "$(e2e_ifname e1)" "$data" || return 1
  ping_ok a "$(tun_ip relay)" || { e2e_fail "no ping a -> relay"; return 1; }
  e2e_capture_stop sent "$data" || { e2e_fail "no data datagram captured"; return 1; }
  local hex
  hex="$(e2e_capture_payload sent "$data")" || { e2e_fail "no data datagram captured"; return 1; }
  local counter=$((16#${hex:22:2}${hex:20:2}${hex:18:2}${hex:16:2}${hex:14:2}${hex:12:2}${hex:10:2}${hex:8:2}))
  sleep 1
  local rx
  rx="$(node_rx_packets relay)"

  # name | datagram | the relay's line for it. The counter is the whole nonce, so a changed
  # counter must fail to open as much as a changed sealed byte; had the window taken the forged
  # counter far ahead, the genuine packets after it would be refused as too old.
  local cases=(
    "replayed|$hex|Dropping data packet as duplicate: $counter\$"
    "sealed byte flipped|$(flip_byte "$hex" 20)|Failed to decrypt data packet\$"
    "counter's top byte flipped|$(flip_byte "$hex" 11)|Failed to decrypt data packet\$"
  )
  local c name dgram want from
  for c in "${cases[@]}"; do
    IFS='|' read -r name dgram want <<<"$c"
    from=$(($(node_lines relay) + 1))
    e2e_in a "$UDP_SEND" "$RELAY_IP" "${P_PORT[relay]}" "$dgram" || return 1
    wait_for 5 slot_of relay a "$want" "$from" ||
      { e2e_fail "$name: the relay did not log /$want/"; return 1; }
    e2e_log "  $name (counter $counter): dropped"
  done
  sleep 1
  local rx2
  rx2="$(node_rx_packets relay)"
  e2e_log "  the relay's TUN received $rx packets before the injections and $rx2 after"
  [ "$rx" = "$rx2" ] || { e2e_fail "an injected datagram reached the relay's TUN"; return 1; }
  ping_ok a "$(tun_ip relay)" || { e2e_fail "the link refuses genuine packets after the injections"; return 1; }
}

# mark_node_logs <nodes...> remembers where each node's log ends now, and the time, so that
# wait_nodes_logged looks only at what they log after it.
declare -A LOG_MARK
MARK_TIME=0
mark_node_logs() {
  local p
  for p in "$@"; do
    LOG_MARK[$p]=$(($(node_lines "$p") + 1))
  done
  MARK_TIME="$(now)"
}

# wait_nodes_logged <regex> <what> <nodes...> waits, up to 10 s (the hub answers the nodes' held
# polls within a second of a change) or WITHIN seconds, until every node has logged a line
# matching regex since its mark, and says when each did.
wait_nodes_logged() {
  local regex="$1" what="$2" limit="${WITHIN:-10}" p
  shift 2
  for p in "$@"; do
    if ! wait_for "$limit" node_logged "$p" "$regex" "${LOG_MARK[$p]}"; then
      e2e_fail "$p has not $what within $limit s"
      return 1
    fi
    e2e_log "  $p $what after $(elapsed "$MARK_TIME") s"
  done
}

scenario_admin_change() {
  # First the administrator takes away the relay role: every node drops the relay, and the pair
  # behind the randomising NAT loses its only path.
  local from
  mark_node_logs a b c d
  hub_edit_peer "$NETWORK_ID" 1 relay "$RELAY_IP" "${P_PORT[relay]}" 0 || return 1
  wait_nodes_logged '^Removing relay 1\.\.\.$' "dropped the relay" a b c d || return 1
  from=$(($(node_lines a) + 1))
  if ping_ok a "$(tun_ip c)"; then
    e2e_fail "a still reaches c without a relay"
    return 1
  fi
  slot_of a c 'Connot send: no relay$' "$from" || { e2e_fail "a did not report the missing relay"; return 1; }

  # Then the relay's host moves to a new address, and the administrator enters it and gives the
  # relay role back: the nodes find the relay at the new address and take it as relay again.
  local dev
  dev="$(e2e_ifname r1)"
  ip -n "$E2E_ID-relay" addr del "$RELAY_IP/29" dev "$dev" &&
    ip -n "$E2E_ID-relay" addr add "$RELAY_IP2/29" dev "$dev" &&
    ip -n "$E2E_ID-relay" route replace default via 198.51.100.9 || return 1
  e2e_capture_start moved relay "$dev" "udp and dst host $RELAY_IP2" 96 || return 1
  mark_node_logs a b c d relay
  hub_edit_peer "$NETWORK_ID" 1 relay "$RELAY_IP2" "${P_PORT[relay]}" 1 || return 1
  wait_nodes_logged '^Setting Relay: relay$' "took the relay at $RELAY_IP2" a b c d || return 1
  # The relay forwards only once its own poll has brought it its relay flag back. Its held poll
  # went out from the address it no longer has, so that one is lost: the flag comes with the
  # next poll, after the hold time (55 s) and the node's margin.
  WITHIN=80 wait_nodes_logged '^\[HubPoller\] This node relays for the other peers\.$' \
    "relays again" relay || return 1
  wait_for 30 ping_ok a "$(tun_ip c)" || { e2e_fail "a does not reach c through the relay again"; return 1; }
  local nat
  e2e_capture_stop moved "src host 203.0.113.2" "src host 203.0.113.10" "src host 203.0.113.18"
  for nat in 203.0.113.2 203.0.113.10 203.0.113.18; do
    [ "$(e2e_capture_count moved "src host $nat")" -gt 0 ] ||
      { e2e_fail "no tunnel datagrams from $nat to the relay's new address"; return 1; }
  done
}

# --- main ---------------------------------------------------------------------------------------

t_start="$(now)"
e2e_scenario topology build_topology
e2e_scenario hub setup_hub
if [ "$failures" -gt 0 ]; then
  echo "FAIL: the lab could not be set up"
  exit 1
fi
# From before the nodes start, the headers of every datagram on the uplinks of the relay, of nat1
# and of the LAN router nat3.
e2e_capture_start relay relay "$(e2e_ifname r1)" udp 96 || exit 1
e2e_capture_start nat1 nat1 "$(e2e_ifname w1)" udp 96 || exit 1
e2e_capture_start nat3 nat3 "$(e2e_ifname w3)" udp 96 || exit 1
e2e_scenario registration scenario_registration
e2e_scenario nated_to_public scenario_nated_to_public
e2e_scenario nated_pair scenario_nated_pair
e2e_scenario lan_pair scenario_lan_pair
e2e_capture_stop nat1
e2e_capture_stop nat3
e2e_scenario transfers scenario_transfers
e2e_capture_stop relay
e2e_scenario link_matrix scenario_link_matrix
e2e_scenario replay scenario_replay
e2e_scenario admin_change scenario_admin_change
echo "nat_lab: $failures failed, $(elapsed "$t_start") s in all"
[ "$failures" = 0 ]
