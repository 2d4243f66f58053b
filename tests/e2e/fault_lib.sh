# Helpers shared by the fault tests (impair, restart, hub_outage, relay_kill, ...); sourcing it
# sources lib.sh too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Per node: the hub URL it uses (nodes in different namespaces reach the hub at different
# addresses).
declare -A NODE_HUB

fault_start_node() {
  local name="$1" saved="$E2E_HUB_URL"
  E2E_HUB_URL="${NODE_HUB[$name]:-$E2E_HUB_URL}"
  e2e_start_node "$name" "${NODE_NS[$name]:-$name}" "$FAULT_NET" "${NODE_KEY[$name]}"
  E2E_HUB_URL="$saved"
}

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
    hub_fetch_state "${NODE_KEY[$p]}" >"$(node_state_dir "$p")/state.json" || return 1
    grep -q '"Peers"' "$(node_state_dir "$p")/state.json" || { e2e_fail "no state for $p"; return 1; }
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

# fault_baseline_build <targets...>: builds the targets of an earlier release from git, once
# per revision: ZARN_E2E_BASELINE (default: the last commit before the node's trust mends, whose
# hub neither tags nor holds its state answers), cached in <build>/compat/<revision>; prints its
# build directory. The earlier tree needs the stylesheet that its hub embeds at configure time:
# it shares this tree's node_modules. Exits 77 (skipped) when the repository has no such
# revision (a shallow clone), 1 when the build fails.
fault_baseline_build() {
  local rev="${ZARN_E2E_BASELINE:-3294d71e88e1b626a659cabbd5f60f4aa536019e}"
  local dir="$E2E_BUILD/compat/$rev" t missing=()
  for t in "$@"; do [ -x "$dir/build/cmd/$t/$t" ] || missing+=("$t"); done
  if [ ${#missing[@]} -gt 0 ]; then
    if ! git -C "$E2E_ROOT" cat-file -e "$rev^{commit}" 2>/dev/null; then
      echo "skipped: the repository has no revision $rev" >&2
      exit 77
    fi
    echo "building ${missing[*]} of $rev in $dir" >&2
    if [ ! -d "$dir/src" ]; then
      mkdir -p "$dir/src"
      git -C "$E2E_ROOT" archive "$rev" | tar -x -C "$dir/src" &&
        ln -s "$E2E_ROOT/node_modules" "$dir/src/node_modules" || exit 1
    fi
    cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARN_WERROR=OFF >"$dir/build.log" 2>&1 &&
      cmake --build "$dir/build" --target "${missing[@]}" >>"$dir/build.log" 2>&1 ||
      { tail -n 30 "$dir/build.log" >&2; echo "building $rev failed" >&2; exit 1; }
  fi
  printf '%s\n' "$dir/build"
}

# fault_tun_ip <node>
fault_tun_ip() { printf '%s.%s' "$FAULT_PREFIX" "${NODE_IP[$1]}"; }

# fault_pairs_ping <nodes...>: every node pings every other one through the tunnel, within a
# minute each.
fault_pairs_ping() {
  local a b
  for a in "$@"; do
    for b in "$@"; do
      [ "$a" = "$b" ] && continue
      wait_for 60 ping_ok "$a" "$(fault_tun_ip "$b")" || { e2e_fail "no ping $a -> $b"; return 1; }
    done
  done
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

# ping_loss <ns> <addr> <count> <interval>: prints the packet loss in percent of a ping series.
ping_loss() {
  e2e_in "$1" ping -n -q -c "$3" -i "$4" -W 1 "$2" 2>/dev/null |
    sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p'
}

# fault_relay_lab: the relay lab, started and linked. Two public relay-capable peers and two
# nodes behind NATs that give every destination another random port (hole punching cannot beat
# them), so that they talk only through a relay:
#
#   hub 198.51.100.2     r1 198.51.100.10 (byte 1)     r2 198.51.100.18 (byte 2)
#   nat1 203.0.113.2: LAN 192.168.1.0/24: x (byte 3)   nat2 203.0.113.10: LAN 192.168.2.0/24: y (byte 4)
#
# The caller sets FAULT_NET, FAULT_PREFIX and NODE_IP of r1, r2, x and y; NODE_BIN may name
# another program for a node. Returns once x reaches y through the tunnel.
fault_relay_lab() {
  local ns
  for ns in inet hub r1 r2 nat1 x nat2 y; do e2e_netns "$ns" || return 1; done
  e2e_in inet sysctl -qw net.ipv4.ip_forward=1
  e2e_veth inet h0 198.51.100.1/29 hub h1 198.51.100.2/29 &&
    e2e_veth inet r0 198.51.100.9/29 r1 r1 198.51.100.10/29 &&
    e2e_veth inet s0 198.51.100.17/29 r2 s1 198.51.100.18/29 &&
    e2e_veth inet n1 203.0.113.1/29 nat1 w1 203.0.113.2/29 &&
    e2e_veth inet n2 203.0.113.9/29 nat2 w2 203.0.113.10/29 &&
    e2e_veth nat1 l1 192.168.1.1/24 x e1 192.168.1.2/24 &&
    e2e_veth nat2 l2 192.168.2.1/24 y e2 192.168.2.2/24 || return 1
  ip -n "$E2E_ID-hub" route add default via 198.51.100.1 &&
    ip -n "$E2E_ID-r1" route add default via 198.51.100.9 &&
    ip -n "$E2E_ID-r2" route add default via 198.51.100.17 &&
    ip -n "$E2E_ID-nat1" route add default via 203.0.113.1 &&
    ip -n "$E2E_ID-nat2" route add default via 203.0.113.9 &&
    ip -n "$E2E_ID-x" route add default via 192.168.1.1 &&
    ip -n "$E2E_ID-y" route add default via 192.168.2.1 || return 1
  e2e_nat_router nat1 w1 random,fully-random && e2e_nat_router nat2 w2 random,fully-random ||
    return 1
  e2e_start_hub hub 198.51.100.2 8080 "$E2E_TMP/hub" || return 1
  local nid
  nid="$(hub_create_network "$FAULT_NET" "$FAULT_PREFIX.0")" || return 1
  hub_create_peer "$nid" 1 r1 198.51.100.10 4001 1 && hub_create_peer "$nid" 2 r2 198.51.100.18 4002 1 &&
    hub_create_peer "$nid" 3 x "" 4003 0 && hub_create_peer "$nid" 4 y "" 4004 0 || return 1
  local p
  for p in r1 r2 x y; do
    NODE_KEY[$p]="$(hub_api_key "$nid" "${NODE_IP[$p]}")" || return 1
  done
  fault_start_registered r1 r2 x y || return 1
  local t0
  t0="$(now)"
  wait_for 90 ping_ok x "$(fault_tun_ip y)" || { e2e_fail "no ping x -> y"; return 1; }
  e2e_log "  x -> y up after $(elapsed "$t0") s"
}

# fault_relay_current <node>: the name of the relay the node set last.
fault_relay_current() {
  grep -E '^Setting Relay: ' "${NODE_LOG[$1]}" | tail -n 1 | sed 's/^Setting Relay: //'
}

# fault_relay_failover: the relay x uses is killed with kill -9. The relayed link x <-> y must
# come back through the other relay (the time from the kill to the first passing ping is
# reported); pings from x to the surviving relay, a direct link, must keep passing meanwhile; and
# when the killed relay starts again, x's direct link to it comes back.
fault_relay_failover() {
  local used other
  used="$(fault_relay_current x)"
  case "$used" in
    r1) other=r2 ;;
    r2) other=r1 ;;
    *) e2e_fail "x has no relay: '$used'"; return 1 ;;
  esac
  e2e_log "  x relays through $used (y through $(fault_relay_current y)); killing $used"
  local direct_out="$E2E_TMP/direct.ping" pinger
  # The direct link x -> other relay, watched for the whole failover.
  e2e_spawn "$direct_out" x ping -n -q -i 0.5 -W 1 -w 150 "$(fault_tun_ip "$other")"
  pinger=$E2E_LAST_PID
  local t0 from_x
  from_x=$(($(node_lines x) + 1))
  e2e_is_ours "${NODE_PID[$used]}" && kill -KILL "${NODE_PID[$used]}"
  e2e_stop_node "$used"
  t0="$(now)"
  local back=""
  while awk -v s="$(elapsed "$t0")" 'BEGIN { exit !(s < 120) }'; do
    # The relay handler takes the other candidate without a line of its own; it is the only
    # relay left once x has removed the killed one.
    if node_logged x "^Removing relay ${NODE_IP[$used]}\.\.\.\$" "$from_x" && ping_ok x "$(fault_tun_ip y)"; then
      back="$(elapsed "$t0")"
      break
    fi
    sleep 0.5
  done
  [ -n "$back" ] || { e2e_fail "x -> y did not come back through $other"; return 1; }
  e2e_log "  x -> y passes again through $other $back s after the kill"
  # A few more seconds of the direct link on the new relay's side, then ping's summary.
  sleep 3
  e2e_is_ours "$pinger" && kill -INT "$pinger"
  e2e_stop "$pinger"
  local loss
  loss="$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' "$direct_out")"
  e2e_log "  direct x -> $other during the failover: ${loss:-?}% loss"
  awk -v l="${loss:-100}" 'BEGIN { exit !(l <= 2) }' || { e2e_fail "the direct link lost ${loss:-all}%"; return 1; }
  # The killed relay returns: x's direct link to it comes back.
  fault_start_node "$used"
  local tr
  tr="$(now)"
  wait_for 60 ping_ok x "$(fault_tun_ip "$used")" || { e2e_fail "x does not reach $used after its return"; return 1; }
  e2e_log "  x reaches the returned $used after $(elapsed "$tr") s"
  ping_ok x "$(fault_tun_ip y)" || { e2e_fail "x -> y broke when $used returned"; return 1; }
}
