#!/usr/bin/env bash
# A node in a full network: 254 peers registered on the hub, three of them running nodes, the
# other 251 registered but absent. Measures one running node's memory (VmRSS, VmHWM) and its idle
# CPU over a minute (utime + stime from /proc/PID/stat) once its links are up, and checks both
# against generous bounds.
#
#   hub ns        10.200.1.1, .2.1, .3.1 (forwards between the node segments)
#   node200 ns    10.200.1.2   peer 200, port 4200
#   node201 ns    10.200.2.2   peer 201, port 4201
#   node202 ns    10.200.3.2   peer 202, port 4202
#
# The absent peers 1-199 have public addresses nobody answers at (198.18.0.0/24, unrouted), so
# the running nodes play the client toward them and keep trying; the absent peers 203-254 have
# none, so the running nodes wait for them as servers. Needs root; ZARN_BUILD_DIR is the build.
# SCALE_IDLE_SECONDS shortens the measurement when debugging.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin node_scale

NET=scale
NET_PREFIX=10.77.0
IDLE_SECONDS="${SCALE_IDLE_SECONDS:-60}"
RSS_LIMIT_KIB=$((64 * 1024))
# The idle node's CPU, from runs of this test on two cores (taskset -c 0,1; release build): 7
# ticks in 60 s (0.12% of one core) on an idle machine, 5-6 ticks (0.08-0.10%) with two or four
# busy loops on the same cores: the figure is the node's own CPU time, which others' load does
# not raise. 2% (120 ticks) is over ten times the highest; a node that spins, or whose timers
# fire many times more often than they should, goes past it.
CPU_LIMIT_PERCENT=2
RUNNING=(200 201 202)
NETWORK_ID=""

build_topology() {
  local ns
  for ns in hub n200 n201 n202; do
    e2e_netns "$ns" || return 1
  done
  local i=1 b
  for b in "${RUNNING[@]}"; do
    e2e_veth hub "h$i" "10.200.$i.1/24" "n$b" "e$i" "10.200.$i.2/24" || return 1
    ip -n "$E2E_ID-n$b" route add default via "10.200.$i.1" || return 1
    i=$((i + 1))
  done
  e2e_in hub sysctl -qw net.ipv4.ip_forward=1
}

# random_key: 32 random bytes in base64, a stand-in for a public key of an absent peer.
random_key() { head -c 32 /dev/urandom | base64 -w 0; }

# create_peers <from> <to>: creates and registers the absent peers of that byte range. Runs in a
# subshell of its own with its own copy of the session, so that several run side by side.
create_peers() {
  local from="$1" to="$2" b pub key
  E2E_TMP="$E2E_TMP/w$from"
  mkdir -p "$E2E_TMP"
  cp "$E2E_TMP/../cookies.txt" "$E2E_TMP/cookies.txt"
  for b in $(seq "$from" "$to"); do
    pub=""
    [ "$b" -lt 200 ] && pub="198.18.0.$b"
    hub_create_peer "$NETWORK_ID" "$b" "absent$b" "$pub" "$((4000 + b))" 0 || return 1
    key="$(hub_api_key "$NETWORK_ID" "$b")" || return 1
    e2e_in hub curl -sS --max-time 10 -o /dev/null -f -u ":$key" \
      --data "{\"EncPubKey\":\"$(random_key)\",\"PubSignKey\":\"$(random_key)\"}" \
      "$E2E_HUB_URL/peer/init/" || { e2e_log "registering peer $b failed"; return 1; }
  done
}

setup_hub() {
  e2e_start_hub hub 10.200.1.1 8080 "$E2E_TMP/hub" || return 1
  NETWORK_ID="$(hub_create_network "$NET" "$NET_PREFIX.0")" || return 1
  local i=1 b
  for b in "${RUNNING[@]}"; do
    hub_create_peer "$NETWORK_ID" "$b" "node$b" "10.200.$i.2" "$((4000 + b))" 0 || return 1
    NODE_KEY[$b]="$(hub_api_key "$NETWORK_ID" "$b")" || return 1
    i=$((i + 1))
  done
  local t0 pids=() ok=1 p
  t0="$(now)"
  create_peers 1 50 & pids+=($!)
  create_peers 51 100 & pids+=($!)
  create_peers 101 150 & pids+=($!)
  create_peers 151 199 & pids+=($!)
  create_peers 203 254 & pids+=($!)
  for p in "${pids[@]}"; do
    wait "$p" || ok=0
  done
  [ "$ok" = 1 ] || { e2e_fail "creating the absent peers failed"; return 1; }
  # The state lists registered peers only: the running nodes register when they start.
  local peers
  peers="$(hub_fetch_state "${NODE_KEY[200]}" | grep -o '"PeerIP"' | wc -l)"
  [ "$peers" = 251 ] || { e2e_fail "the hub's state holds $peers peers, want 251"; return 1; }
  echo "hub: 254 peers (251 registered, absent) in $(elapsed "$t0") s"
}

# cpu_ticks <pid>: utime + stime of the process, in clock ticks.
cpu_ticks() {
  local stat
  stat="$(cat "/proc/$1/stat")" || return 1
  stat="${stat##*) }"
  local f
  read -r -a f <<<"$stat"
  # Fields 14 and 15 of the line; the array starts at field 3.
  echo $((f[11] + f[12]))
}

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

main() {
  build_topology || return 1
  setup_hub || return 1
  local b t0
  t0="$(now)"
  # A node learns of the others at registration and then every 64 s. The first start registers
  # each one; the second starts from the hub's state as it is once all three are registered.
  for b in "${RUNNING[@]}"; do
    e2e_start_node "$b" "n$b" "$NET" "${NODE_KEY[$b]}"
  done
  for b in "${RUNNING[@]}"; do
    wait_for 20 node_logged "$b" '^Initialization successful\.$' ||
      { e2e_fail "node $b did not register"; return 1; }
  done
  local state="$E2E_TMP/state.json"
  hub_fetch_state "${NODE_KEY[200]}" >"$state" || { e2e_fail "fetching the state failed"; return 1; }
  for b in "${RUNNING[@]}"; do
    e2e_stop_node "$b"
    cp "$state" "${NODE_HOME[$b]}/.zarn/$NET/state.json"
    e2e_start_node "$b" "n$b" "$NET" "${NODE_KEY[$b]}"
  done
  # The running nodes reach each other directly; the measurement starts once they have.
  for b in 201 202; do
    if ! wait_for 30 ping_ok n200 "$NET_PREFIX.$b"; then
      e2e_fail "node 200 cannot reach node $b through the tunnel"
      return 1
    fi
  done
  ping_ok n201 "$NET_PREFIX.202" || { e2e_fail "node 201 cannot reach node 202"; return 1; }
  echo "links up in $(elapsed "$t0") s"

  local pid="${NODE_PID[200]}"
  [ "$(cat "/proc/$pid/comm")" = zarn ] || { e2e_fail "PID $pid is not the node"; return 1; }
  local hz ticks0 ticks1 lines0
  hz="$(getconf CLK_TCK)"
  lines0="$(node_lines 200)"
  ticks0="$(cpu_ticks "$pid")" || return 1
  t0="$(now)"
  sleep "$IDLE_SECONDS"
  ticks1="$(cpu_ticks "$pid")" || { e2e_fail "node 200 ended during the measurement"; return 1; }
  local secs rss hwm threads cpu lines
  secs="$(elapsed "$t0")"
  rss="$(status_kib "$pid" VmRSS)"
  hwm="$(status_kib "$pid" VmHWM)"
  threads="$(status_kib "$pid" Threads)"
  cpu="$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.2f", 100 * t / hz / s }')"
  lines=$(($(node_lines 200) - lines0))
  echo "node 200 with 253 peers: VmRSS ${rss} KiB, VmHWM ${hwm} KiB, ${threads} threads," \
    "CPU $((ticks1 - ticks0)) ticks in ${secs} s = ${cpu}% of one core, ${lines} log lines"

  local ok=1
  [ "$hwm" -lt "$RSS_LIMIT_KIB" ] || { e2e_fail "VmHWM ${hwm} KiB is not below $RSS_LIMIT_KIB KiB"; ok=0; }
  awk -v c="$cpu" -v l="$CPU_LIMIT_PERCENT" 'BEGIN { exit !(c < l) }' ||
    { e2e_fail "idle CPU ${cpu}% is not below ${CPU_LIMIT_PERCENT}%"; ok=0; }
  for b in "${RUNNING[@]}"; do
    node_alive "$b" || { e2e_fail "node $b ended"; ok=0; }
  done
  ping_ok n202 "$NET_PREFIX.200" || { e2e_fail "node 202 lost node 200"; ok=0; }
  [ "$ok" = 1 ]
}

t_start="$(now)"
if main; then
  echo "PASS node_scale ($(elapsed "$t_start") s)"
else
  echo "FAIL node_scale ($(elapsed "$t_start") s)"
  exit 1
fi
