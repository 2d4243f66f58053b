#!/usr/bin/env bash
# The hub unreachable for ZARN_E2E_HUB_OUTAGE seconds (150 by default: a little more than two
# poll periods; run once by hand with 600): the nodes keep their link on the state they have,
# a node restarted during the outage brings it up from its stored state.json, and after the
# outage the nodes take a change made meanwhile at their next poll.
#
#   a 10.84.1.2 ---- 10.84.1.1 [h: hub :8080] 10.84.2.1 ---- 10.84.2.2 b
#   a 10.84.3.1 ------------------------------------------ 10.84.3.2 b   (the tunnel's path)
#
# The outage is an nftables rule in h that drops the nodes' packets to the hub, so their polls
# time out rather than being refused. Needs root; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin hub_outage

FAULT_NET=out
FAULT_PREFIX=10.85.0
NODE_IP=([a]=1 [b]=2)
OUTAGE="${ZARN_E2E_HUB_OUTAGE:-150}"
NID=""

setup() {
  local ns
  for ns in h a b; do e2e_netns "$ns" || return 1; done
  e2e_veth h ha 10.84.1.1/24 a ah 10.84.1.2/24 &&
    e2e_veth h hb 10.84.2.1/24 b bh 10.84.2.2/24 &&
    e2e_veth a ab 10.84.3.1/24 b ba 10.84.3.2/24 || return 1
  e2e_start_hub h 0.0.0.0 8080 "$E2E_TMP/hub" || return 1
  NODE_HUB=([a]=http://10.84.1.1:8080 [b]=http://10.84.2.1:8080)
  NID="$(hub_create_network "$FAULT_NET" "$FAULT_PREFIX.0")" || return 1
  hub_create_peer "$NID" 1 a 10.84.3.1 4001 0 && hub_create_peer "$NID" 2 b 10.84.3.2 4002 0 || return 1
  NODE_KEY[a]="$(hub_api_key "$NID" 1)" && NODE_KEY[b]="$(hub_api_key "$NID" 2)" || return 1
  fault_start_registered a b || return 1
  wait_for 30 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "no ping b -> a"; return 1; }
}

# hub_cut drops the hub's traffic with the nodes both ways, so that a poll held from before the
# cut gets no answer either.
hub_cut() {
  e2e_in h nft -f - <<EOF
table inet outage {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname { "$(e2e_ifname ha)", "$(e2e_ifname hb)" } tcp dport 8080 drop
  }
  chain output {
    type filter hook output priority filter; policy accept;
    oifname { "$(e2e_ifname ha)", "$(e2e_ifname hb)" } tcp sport 8080 drop
  }
}
EOF
}

hub_restore() { e2e_in h nft delete table inet outage; }

scenario_outage() {
  local from_a from_b t0 pinger ping_out="$E2E_TMP/outage.ping"
  from_a=$(($(node_lines a) + 1))
  from_b=$(($(node_lines b) + 1))
  hub_cut || return 1
  t0="$(now)"
  e2e_log "  hub cut off for $OUTAGE s"
  # Pings a -> b twice a second for the whole outage.
  e2e_spawn "$ping_out" a ping -n -q -i 0.5 -W 1 -w "$OUTAGE" "$(fault_tun_ip b)"
  pinger=$E2E_LAST_PID
  # Meanwhile the administrator renames b; the nodes cannot learn it yet.
  hub_edit_peer "$NID" 2 b-renamed 10.84.3.2 4002 0 || return 1
  # Half-way, b restarts: it brings the link up from its state.json alone.
  sleep $((OUTAGE / 2))
  e2e_stop_node b
  local from_restart
  from_restart=$(($(node_lines b) + 1))
  fault_start_node b
  local tr
  tr="$(now)"
  wait_for 10 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "b restarted during the outage does not reach a"; return 1; }
  e2e_log "  b restarted during the outage reached a after $(elapsed "$tr") s"
  wait_for $((OUTAGE + 10)) e2e_ended "$pinger"
  e2e_stop "$pinger"
  hub_restore || return 1
  local loss failed_a failed_b
  loss="$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' "$ping_out")"
  failed_a="$(count_logged a 'HubPoller\] Failed to fetch peer state: ' "$from_a")"
  failed_b="$(count_logged b 'HubPoller\] Failed to fetch peer state: ' "$from_b")"
  e2e_log "  outage over after $(elapsed "$t0") s: ping loss a -> b ${loss:-?}%; failed polls: a $failed_a, b $failed_b"
  [ "$failed_a" -ge 1 ] || { e2e_fail "a never failed to reach the hub"; return 1; }
  node_logged b '^\[Main\] Listening on :' "$from_restart" || { e2e_fail "b did not restart"; return 1; }
  awk -v l="${loss:-100}" 'BEGIN { exit !(l <= 5) }' || { e2e_fail "pings lost ${loss:-all}% during the outage"; return 1; }
  NODE_IP[b-renamed]=2
  if slot_of a b-renamed '' "$from_a"; then
    e2e_fail "a learnt the new name during the outage"
    return 1
  fi
  # Catching up: the poll a has under way when the hub comes back (held polls are given 65 s)
  # or a's next one after its back-off (at most 64 s) brings the state.
  local tc
  tc="$(now)"
  wait_for 80 slot_of a b-renamed '' "$from_a" || { e2e_fail "a did not take b's new name after the outage"; return 1; }
  e2e_log "  a took b's new name $(elapsed "$tc") s after the outage"
  wait_for 30 ping_ok a "$(fault_tun_ip b)" || { e2e_fail "no ping a -> b after the catch-up"; return 1; }
}

e2e_scenario setup setup || { echo "hub_outage: set-up failed"; exit 1; }
e2e_scenario outage scenario_outage
echo "hub_outage: $failures failed"
[ "$failures" = 0 ]
