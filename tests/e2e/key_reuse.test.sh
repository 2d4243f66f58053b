#!/usr/bin/env bash
# One API key on two hosts: the node that registered last wins, and the one whose keys the hub
# no longer holds stops with one clear line instead of registering again (which would only cut
# off the other in turn). Three namespaces on one wire, the hub beside a:
#
#   a 10.86.1.1 (byte 1; hub :8080) ---- 10.86.1.2 b (byte 2)
#                                   \--- 10.86.1.3 c (b2: a second node with b's API key)
#
# b runs and is linked with a; b2 starts in c with b's key and registers new keys. b's next poll
# (within the 64 s period of a hub that does not hold polls, at once from one that does) shows
# other keys for its peer: b exits 1 with the line, `zarn -status` says why, and a restart of b
# stops again at its first poll without registering. b2 keeps running and links with a.
# Needs root and sqlite3; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin key_reuse
command -v sqlite3 >/dev/null || { echo "key_reuse: needs sqlite3" >&2; exit 1; }

FAULT_NET=kru
FAULT_PREFIX=10.87.0
NODE_IP=([a]=1 [b]=2 [b2]=2)
TAKEN='^The hub holds other keys for this peer: another node registered with this API key\. Stopping\.$'

setup() {
  e2e_netns a && e2e_netns b && e2e_netns c || return 1
  e2e_veth a ab 10.86.1.1/24 b ba 10.86.1.2/24 && e2e_veth a ac 10.86.2.1/24 c ca 10.86.2.2/24 ||
    return 1
  e2e_start_hub a 0.0.0.0 8080 "$E2E_TMP/hub" || return 1
  NODE_HUB=([a]=http://127.0.0.1:8080 [b]=http://10.86.1.1:8080 [b2]=http://10.86.2.1:8080)
  local nid
  nid="$(hub_create_network "$FAULT_NET" "$FAULT_PREFIX.0")" || return 1
  hub_create_peer "$nid" 1 a 10.86.1.1 4001 0 && hub_create_peer "$nid" 2 b 10.86.1.2 4002 0 ||
    return 1
  NODE_KEY[a]="$(hub_api_key "$nid" 1)" && NODE_KEY[b]="$(hub_api_key "$nid" 2)" || return 1
  NODE_KEY[b2]="${NODE_KEY[b]}"
  NODE_NS[b2]=c
  fault_start_registered a b || return 1
  wait_for 30 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "no ping b -> a"; return 1; }
}

# status_of <node>: `zarn -status` of the node's network with its HOME; prints the output and
# returns its exit status.
status_of() {
  e2e_in "${NODE_NS[$1]}" env HOME="${NODE_HOME[$1]}" "$E2E_ZARN_BIN" -status -name "${NODE_NET[$1]}"
}

scenario_second_host() {
  # A second node with b's key registers new keys for peer 2.
  local from_b t0
  from_b=$(($(node_lines b) + 1))
  fault_start_node b2
  t0="$(now)"
  wait_for 20 node_logged b2 '^Initialization successful\.$' || { e2e_fail "b2 did not register"; return 1; }
  # b learns it at its next poll and stops, with status 1.
  wait_for 80 e2e_ended "${NODE_PID[b]}" || { e2e_fail "b still runs on keys the hub no longer holds"; return 1; }
  local rc=0
  wait "${NODE_PID[b]}" || rc=$?
  e2e_log "  b stopped $(elapsed "$t0") s after b2's start, status $rc"
  [ "$rc" = 1 ] || { e2e_fail "b exited with status $rc"; return 1; }
  node_logged b "$TAKEN" "$from_b" || { e2e_fail "b did not log why it stopped"; return 1; }
  if node_logged b '^Initialization successful\.$' "$from_b"; then
    e2e_fail "b registered again"
    return 1
  fi
  local out
  rc=0
  out="$(status_of b)" || rc=$?
  printf '%s\n' "$out" | grep -q '^The node stopped itself at .*: The hub holds other keys for this peer: another node registered with this API key\.$' ||
    { e2e_fail "zarn -status does not say why b stopped: $out"; return 1; }
  [ "$rc" = 1 ] || { e2e_fail "zarn -status of the stopped b exited $rc"; return 1; }

  node_alive b2 || { e2e_fail "b2 stopped"; return 1; }
}

scenario_restart_stops_again() {
  # A restart of b does not win the key back: its first poll stops it, and nothing registers.
  local from_b from_b2 t0
  from_b=$(($(node_lines b) + 1))
  from_b2=$(($(node_lines b2) + 1))
  fault_start_node b
  t0="$(now)"
  wait_for 20 e2e_ended "${NODE_PID[b]}" || { e2e_fail "the restarted b runs on"; return 1; }
  local rc=0
  wait "${NODE_PID[b]}" || rc=$?
  e2e_log "  the restarted b stopped after $(elapsed "$t0") s, status $rc"
  [ "$rc" = 1 ] && node_logged b "$TAKEN" "$from_b" || { e2e_fail "the restarted b: status $rc"; return 1; }
  if node_logged b '^Initialization successful\.$' "$from_b"; then
    e2e_fail "the restarted b registered again"
    return 1
  fi
  sleep 2
  node_alive b2 && ! node_logged b2 "$TAKEN" "$from_b2" || { e2e_fail "b2 was cut off"; return 1; }
}

scenario_reset_registers_again() {
  local db="$E2E_TMP/hub/db.sqlite3" pid="${NODE_PID[b2]}" from_b2 t0 keys_before
  keys_before="$(json_field PubKey <"$(node_state_dir b2)/config.json")"
  from_b2=$(($(node_lines b2) + 1))
  e2e_stop "$E2E_HUB_PID"
  sqlite3 "$db" "UPDATE peers SET PubKey = X'', PubSignKey = X'', Version = Version + 1 WHERE PeerIP = 2" ||
    { e2e_fail "could not clear the keys"; return 1; }
  e2e_spawn "$E2E_TMP/hub/hub-again.log" a "$E2E_HUB_BIN" -root-dir "$E2E_TMP/hub" -listen 0.0.0.0:8080 -insecure
  E2E_HUB_PID=$E2E_LAST_PID
  E2E_LOGS+=("$E2E_TMP/hub/hub-again.log")
  wait_for 20 e2e_hub_answers || { e2e_fail "the hub did not start again"; return 1; }
  t0="$(now)"
  wait_for 80 node_logged b2 '^\[Main\] Starting over with the new keys\.$' "$from_b2" ||
    { e2e_fail "b2 did not register again after the reset"; return 1; }
  node_logged b2 '^\[HubPoller\] The hub holds no keys for this peer \(registration reset\): registering again\.$' "$from_b2" &&
    node_logged b2 '^Initialization successful\.$' "$from_b2" ||
    { e2e_fail "b2 did not say it registered again"; return 1; }
  local started
  started="$(grep -n 'Starting over with the new keys' "${NODE_LOG[b2]}" | tail -n 1 | cut -d: -f1)"
  wait_for 20 node_logged b2 '^\[Main\] Listening on :' "$started" || { e2e_fail "b2 did not start over"; return 1; }
  e2e_log "  b2 registered again and started over $(elapsed "$t0") s after the hub came back"
  [ "${NODE_PID[b2]}" = "$pid" ] && node_alive b2 || { e2e_fail "b2 did not go on in its process"; return 1; }
  local keys_after stored
  keys_after="$(json_field PubKey <"$(node_state_dir b2)/config.json")"
  [ -n "$keys_after" ] && [ "$keys_after" != "$keys_before" ] || { e2e_fail "config.json kept the old keys"; return 1; }
  stored="$(sqlite3 "$db" "SELECT length(PubKey) FROM peers WHERE PeerIP = 2")"
  [ "$stored" = 32 ] || { e2e_fail "the hub holds $stored bytes of key for peer 2"; return 1; }
  # Started over with the keys the hub holds, it stays up through its next polls.
  sleep 3
  node_alive b2 && ! node_logged b2 "$TAKEN" "$from_b2" || { e2e_fail "b2 stopped after starting over"; return 1; }
}

e2e_scenario setup setup || { echo "key_reuse: set-up failed"; exit 1; }
e2e_scenario second_host scenario_second_host
e2e_scenario restart_stops_again scenario_restart_stops_again
e2e_scenario reset_registers_again scenario_reset_registers_again
echo "key_reuse: $failures failed"
[ "$failures" = 0 ]
