# Helpers shared by the fault tests (impair, restart, hub_outage, relay_kill); source it after
# lib.sh and after e2e_init.

# Per node: the hub URL it uses (nodes in different namespaces reach the hub at different
# addresses) and its address byte.
declare -A NODE_HUB NODE_IP

fault_start_node() {
  local name="$1" saved="$E2E_HUB_URL"
  E2E_HUB_URL="${NODE_HUB[$name]:-$E2E_HUB_URL}"
  e2e_start_node "$name" "${NODE_NS[$name]:-$name}" "$FAULT_NET" "${NODE_KEY[$name]}"
  E2E_HUB_URL="$saved"
}

fault_state_dir() { printf '%s/.zarn/%s' "${NODE_HOME[$1]}" "$FAULT_NET"; }
fault_startup_count() { json_number Count <"$(fault_state_dir "$1")/startup_count.json"; }

# fault_start_registered <nodes...>: starts the nodes, waits until each registered, then stops
# them, replaces the state each stored at its registration (it lacks the keys of the nodes that
# registered later) by the hub's present state, as its next poll would store it, and starts them
# again: so every node knows every other one's keys at once instead of after a poll period.
fault_start_registered() {
  local p
  for p in "$@"; do
    NODE_NS[$p]="${NODE_NS[$p]:-$p}"
    fault_start_node "$p"
  done
  for p in "$@"; do
    wait_for 20 node_logged "$p" '^Initialization successful\.$' || { e2e_fail "$p did not register"; return 1; }
    wait_for 20 node_logged "$p" '^\[Main\] Listening on :' || { e2e_fail "$p did not start"; return 1; }
  done
  for p in "$@"; do
    e2e_stop_node "$p"
  done
  for p in "$@"; do
    hub_fetch_state "${NODE_KEY[$p]}" >"$(fault_state_dir "$p")/state.json" || return 1
    grep -q '"Peers"' "$(fault_state_dir "$p")/state.json" || { e2e_fail "no state for $p"; return 1; }
  done
  # One after the other, so that a client's first INIT finds its server listening (otherwise
  # the link waits for the next tick, 8 s later).
  local from
  for p in "$@"; do
    from=$(($(node_lines "$p") + 1))
    fault_start_node "$p"
    wait_for 20 node_logged "$p" '^\[Main\] Listening on :' "$from" || { e2e_fail "$p did not start again"; return 1; }
  done
}

# fault_tun_ip <node>
fault_tun_ip() { printf '%s.%s' "$FAULT_PREFIX" "${NODE_IP[$1]}"; }

# slot_of <node> <peer> <regex> [from line]: the node logged the regex on its line for the peer.
slot_of() {
  node_logged "$1" "^$(printf '%03d' "${NODE_IP[$2]}") +$2: .*$3" "${4:-1}"
}

# count_logged <node> <extended regex> [from line]: how many lines of the node's log match.
count_logged() {
  tail -n "+${3:-1}" "${NODE_LOG[$1]}" | grep -Ec -- "$2"
}

# count_suppressed <node> <kind regex> [from line]: the sum of N over the node's lines
# "<kind> ... (N similar lines suppressed)" (lines of one kind beyond ten a second).
count_suppressed() {
  tail -n "+${3:-1}" "${NODE_LOG[$1]}" |
    grep -Eo -- "$2 \.\.\. \([0-9]+ similar lines suppressed\)" |
    grep -Eo '\([0-9]+' | tr -d '(' | awk '{ s += $1 } END { print s + 0 }'
}

fault_rx_packets() { e2e_in "${NODE_NS[$1]}" cat "/sys/class/net/$FAULT_NET/statistics/rx_packets"; }

# ping_loss <ns> <addr> <count> <interval>: prints the packet loss in percent of a ping series.
ping_loss() {
  e2e_in "$1" ping -n -q -c "$3" -i "$4" -W 1 "$2" 2>/dev/null |
    sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p'
}
