#!/usr/bin/env bash
# Measures the tunnel against the link it runs on. Two nodes in two network namespaces joined by
# one veth pair (a direct link, both peers public), the hub in the first namespace:
#
#   ns a: hub 10.200.0.1:8080, node "a" (peer 1, 10.77.0.1 on its TUN, UDP 5001)
#     |  veth 10.200.0.1/24 <-> 10.200.0.2/24
#   ns b: node "b" (peer 2, 10.77.0.2 on its TUN, UDP 5002)
#
# For the raw veth and for the tunnel: iperf3 TCP with one and with 4 streams (10 s, RUNS runs:
# median and spread), ping (200 at 10 ms: median and p99). For the tunnel also the nodes'
# CPU-seconds per GB carried (utime+stime of both nodes from /proc/<pid>/stat around each
# transfer) and their peak RSS (VmHWM). Over the raw veth the bare UDP ceiling:
# iperf3 -u -b 0 -l 1240 (what the receiver got). Everything runs twice: unpinned, and with the
# nodes, iperf3 and ping on the same two CPUs (taskset -c 0,1).
#
# Usage (as root, after an optimised build):
#   bench/tunnel.sh [BUILD_DIR]          BUILD_DIR defaults to build/release
# Environment: RUNS (3), SECS (10), PIN_CPUS (0,1), MODES ("unpinned pinned"),
#   TUNNEL_ONLY=1: skip the raw veth (for comparing builds), ZARN_BIN: the node program to run,
#   HEAPTRACK=1: run node b under heaptrack during one extra transfer and print its summary;
#   PERF=1: record both nodes with perf during one extra transfer and print the top symbols;
#   SYSCALLS=1: count both nodes' packet system calls and context switches during one transfer.
set -o pipefail  # no -e: the shared helpers test and kill processes that may be gone
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
RUNS="${RUNS:-3}"
SECS="${SECS:-10}"
PIN_CPUS="${PIN_CPUS:-0,1}"
MODES="${MODES:-unpinned pinned}"

# shellcheck source=../tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
for tool in iperf3 ping python3 taskset; do
  command -v "$tool" >/dev/null || { echo "tunnel.sh: $tool is not installed" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "tunnel.sh: run as root (network namespaces)" >&2; exit 1; }
e2e_find_bins "$build"
# ZARN_BIN: another node program to measure (an older build, for comparisons).
[ -n "${ZARN_BIN:-}" ] && E2E_ZARN_BIN="$ZARN_BIN"
e2e_init /tmp

# --- topology, hub, nodes -------------------------------------------------------------------
e2e_netns a
e2e_netns b
e2e_veth a va 10.200.0.1/24 b vb 10.200.0.2/24
e2e_start_hub a 10.200.0.1 8080 "$E2E_TMP/hub"
nid="$(hub_create_network bench 10.77.0.0)"
hub_create_peer "$nid" 1 a 10.200.0.1 5001 0
hub_create_peer "$nid" 2 b 10.200.0.2 5002 0
key_a="$(hub_api_key "$nid" 1)"
key_b="$(hub_api_key "$nid" 2)"

start_node() {  # start_node <name> <ns> <key> [wrapper...]
  local name="$1" ns="$2" key="$3"
  shift 3
  if [ $# -eq 0 ]; then
    e2e_start_node "$name" "$ns" bench "$key"
    return
  fi
  # The same as e2e_start_node, with a wrapper (heaptrack) in front of the program.
  local home="$E2E_TMP/home-$name" log="$E2E_TMP/node-$name.log"
  mkdir -p "$home"
  ip netns exec "$E2E_ID-$ns" env HOME="$home" "$@" "$E2E_ZARN_BIN" -name bench \
    -hub-address "$E2E_HUB_URL" -api-key "$key" >>"$log" 2>&1 </dev/null &
  NODE_PID[$name]=$!
  NODE_LOG[$name]="$log"
  E2E_PIDS+=("${NODE_PID[$name]}")
}

wait_link() {
  wait_for 60 ping_ok a 10.77.0.2 || { e2e_fail "the tunnel did not come up"; exit 1; }
}

# The first node to register learns the second one's keys only at its first poll, 64 s later:
# register a, then b (which gets a's keys), then restart a over the hub's current state.
registered() { node_logged "$1" '^Initialization successful'; }
start_node a a "$key_a"
wait_for 20 registered a || { e2e_fail "node a did not register"; exit 1; }
start_node b b "$key_b"
wait_for 20 registered b || { e2e_fail "node b did not register"; exit 1; }
e2e_stop_node a
hub_fetch_state "$key_a" >"$E2E_TMP/home-a/.zarn/bench/state.json"
start_node a a "$key_a"
wait_link

# --- measuring ------------------------------------------------------------------------------
pin=()  # the command prefix of the pinned mode

cpu_ticks() {  # cpu_ticks <pid>: utime + stime in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
nodes_ticks() { echo $(($(cpu_ticks "${NODE_PID[a]}") + $(cpu_ticks "${NODE_PID[b]}"))); }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

iperf_server() {  # iperf_server <ns>: starts a one-shot-per-run iperf3 server in the namespace
  e2e_spawn "$E2E_TMP/iperf3-server.log" "$1" "${pin[@]}" iperf3 -s -1 -p 5201
  # Ask the socket table: a test connection would use up the one-client server.
  wait_for 10 e2e_in "$1" sh -c "ss -Hltn 'sport = :5201' | grep -q ." ||
    { e2e_fail "iperf3 server did not start"; exit 1; }
}

# iperf_json <dest> <args...>: one client run from namespace a against a fresh server in b;
# prints the JSON report.
iperf_json() {
  local dest="$1"
  shift
  iperf_server b
  local srv=$E2E_LAST_PID
  e2e_in a "${pin[@]}" iperf3 -J -c "$dest" -p 5201 -t "$SECS" "$@"
  wait "$srv" 2>/dev/null || true
}

# tcp_runs <label> <dest> <streams> <with cpu 0|1>: RUNS transfers; prints one summary line.
tcp_runs() {
  local label="$1" dest="$2" streams="$3" cpu="$4"
  local rates=() cpg=() i t0 t1 json
  for i in $(seq "$RUNS"); do
    [ "$cpu" = 1 ] && t0="$(nodes_ticks)"
    json="$(iperf_json "$dest" -P "$streams")"
    local bps bytes
    bps="$(python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])' <<<"$json")"
    bytes="$(python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bytes"])' <<<"$json")"
    rates+=("$bps")
    if [ "$cpu" = 1 ]; then
      t1="$(nodes_ticks)"
      cpg+=("$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v b="$bytes" \
        'BEGIN { printf "%.3f", d / hz / (b / 1e9) }')")
    fi
  done
  local line
  line="$(printf '%s\n' "${rates[@]}" | stats_mbit)"
  LAST_MEDIAN="$(printf '%s\n' "${rates[@]}" | python3 -c '
import statistics, sys
print(statistics.median(float(x) for x in sys.stdin))')"
  if [ "$cpu" = 1 ]; then
    line+="$(printf '%s\n' "${cpg[@]}" | python3 -c '
import statistics, sys
v = sorted(float(x) for x in sys.stdin)
print(f"   cpu-s/GB median {statistics.median(v):.2f} (min {v[0]:.2f}, max {v[-1]:.2f})")')"
  fi
  printf '%-34s %s\n' "$label" "$line"
}

# stats_mbit: bits/s values on standard input -> "median M Mbit/s (min A, max B)".
stats_mbit() {
  python3 -c '
import statistics, sys
v = sorted(float(x) / 1e6 for x in sys.stdin)
print(f"median {statistics.median(v):7.1f} Mbit/s (min {v[0]:.1f}, max {v[-1]:.1f})", end="")'
}

udp_ceiling() {
  local rates=() i json
  for i in $(seq "$RUNS"); do
    json="$(iperf_json 10.200.0.2 -u -b 0 -l 1240)"
    rates+=("$(python3 -c '
import json, sys
e = json.load(sys.stdin)["end"]
s = e.get("sum_received") or e["sum"]
print(s["bits_per_second"])' <<<"$json")")
  done
  printf '%-34s %s\n' "raw veth: UDP ceiling (-l 1240)" "$(printf '%s\n' "${rates[@]}" | stats_mbit)"
  UDP_CEILING="$(printf '%s\n' "${rates[@]}" | python3 -c '
import statistics, sys
print(statistics.median(float(x) for x in sys.stdin))')"
}

ping_stats() {  # ping_stats <label> <dest>
  local out
  out="$(e2e_in a "${pin[@]}" ping -n -c 200 -i 0.01 "$2")"
  printf '%-34s %s\n' "$1" "$(python3 -c '
import re, statistics, sys
t = sorted(float(m) for m in re.findall(r"time=([0-9.]+) ms", sys.stdin.read()))
if not t:
    print("no replies")
else:
    p99 = t[min(len(t) - 1, int(round(0.99 * len(t))) - 1)]
    print(f"median {statistics.median(t):.3f} ms, p99 {p99:.3f} ms, {len(t)}/200 replies")' <<<"$out")"
}

# counters: where packets were lost, as absolute values: each TUN's transmit drops (the node did
# not read its interface fast enough), each namespace's UDP receive-buffer errors (a node or
# iperf3 did not read its socket fast enough), TCP retransmissions of the sender in a.
counters() {
  local ns
  for ns in a b; do
    printf '%s ' "$(e2e_in "$ns" cat /sys/class/net/bench/statistics/tx_dropped)"
    printf '%s ' "$(e2e_in "$ns" nstat -az UdpRcvbufErrors Udp6RcvbufErrors |
      awk '/Rcvbuf/ { n += $2 } END { print n + 0 }')"
  done
  e2e_in a nstat -az TcpRetransSegs | awk '/Retrans/ { print $2 }'
}
# drops_since <counters>: what changed since then.
drops_since() {
  local before=($1) after=($(counters))
  printf 'a: tun drops %d, udp rcvbuf errors %d; b: tun drops %d, udp rcvbuf errors %d; tcp retransmits %d' \
    $((after[0] - before[0])) $((after[1] - before[1])) $((after[2] - before[2])) \
    $((after[3] - before[3])) $((after[4] - before[4]))
}

run_mode() {
  local mode="$1"
  if [ "$mode" = pinned ]; then
    pin=(taskset -c "$PIN_CPUS")
    # Every thread of both nodes, those that exist and those still to come.
    taskset -a -cp "$PIN_CPUS" "${NODE_PID[a]}" >/dev/null
    taskset -a -cp "$PIN_CPUS" "${NODE_PID[b]}" >/dev/null
  else
    pin=()
    local all
    all="0-$(($(nproc) - 1))"
    taskset -a -cp "$all" "${NODE_PID[a]}" >/dev/null
    taskset -a -cp "$all" "${NODE_PID[b]}" >/dev/null
  fi
  echo "== $mode ($RUNS runs of $SECS s)"
  if [ "${TUNNEL_ONLY:-0}" != 1 ]; then
    udp_ceiling
    tcp_runs "raw veth: TCP 1 stream" 10.200.0.2 1 0
    tcp_runs "raw veth: TCP 4 streams" 10.200.0.2 4 0
    ping_stats "raw veth: ping" 10.200.0.2
  fi
  local c0
  c0="$(counters)"
  tcp_runs "tunnel: TCP 1 stream" 10.77.0.2 1 1
  local tunnel1="$LAST_MEDIAN"
  printf '%-34s %s\n' "  lost during those runs" "$(drops_since "$c0")"
  c0="$(counters)"
  tcp_runs "tunnel: TCP 4 streams" 10.77.0.2 4 1
  printf '%-34s %s\n' "  lost during those runs" "$(drops_since "$c0")"
  ping_stats "tunnel: ping" 10.77.0.2
  if [ "${TUNNEL_ONLY:-0}" != 1 ]; then
    printf '%-34s %s\n' "tunnel 1 stream / UDP ceiling" \
      "$(awk -v t="$tunnel1" -v u="$UDP_CEILING" 'BEGIN { printf "%.0f%% (medians)", 100 * t / u }')"
  fi
  printf '%-34s a %s KiB, b %s KiB\n' "nodes' peak RSS (VmHWM)" \
    "$(hwm_kib "${NODE_PID[a]}")" "$(hwm_kib "${NODE_PID[b]}")"
}

for mode in $MODES; do
  run_mode "$mode"
done

if [ "${PERF:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "tunnel.sh: perf is not installed" >&2; exit 1; }
  echo "== perf: both nodes during one $SECS s single-stream transfer"
  pin=()
  perf record -q -F 2000 -g -o "$E2E_TMP/perf.data" -p "${NODE_PID[a]},${NODE_PID[b]}" \
    -- sleep $((SECS + 2)) >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  iperf_json 10.77.0.2 -P 1 >/dev/null
  wait "$perf_pid"
  perf report -i "$E2E_TMP/perf.data" --no-children --sort comm,dso,sym --percent-limit 0.7 \
    --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -n 60
  cp "$E2E_TMP/perf.data" "${PERF_OUT:-/tmp/zarn-tunnel-perf.data}" 2>/dev/null
fi

if [ "${SYSCALLS:-0}" = 1 ]; then
  echo "== system calls of both nodes during one $SECS s single-stream transfer"
  pin=()
  ev=context-switches
  for e in read write poll sendto sendmmsg recvfrom recvmmsg; do ev+=",syscalls:sys_enter_$e"; done
  perf stat -e "$ev" -p "${NODE_PID[a]},${NODE_PID[b]}" -o "$E2E_TMP/stat.txt" \
    -- sleep $((SECS + 1)) >/dev/null 2>&1 &
  stat_pid=$!
  sleep 0.3
  json="$(iperf_json 10.77.0.2 -P 1)"
  wait "$stat_pid"
  bytes="$(python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bytes"])' <<<"$json")"
  echo "carried $bytes bytes, about $((bytes / 1200)) data packets of the MTU"
  grep -E '^ +[0-9,]+ ' "$E2E_TMP/stat.txt"
fi

# zarn_pid <ns>: the node process in the namespace (heaptrack runs it as a child of a script).
zarn_pid() {
  local pid
  for pid in $(ip netns pids "$E2E_ID-$1"); do
    [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$E2E_ZARN_BIN")" ] && { echo "$pid"; return; }
  done
}

if [ "${HEAPTRACK:-0}" = 1 ]; then
  command -v heaptrack >/dev/null || { echo "tunnel.sh: heaptrack is not installed" >&2; exit 1; }
  echo "== heaptrack: node b during one $SECS s transfer"
  e2e_stop_node b
  pin=()
  start_node b b "$key_b" heaptrack -o "$E2E_TMP/heaptrack.b"
  wait_link
  sleep 2
  iperf_json 10.77.0.2 -P 1 >/dev/null
  # Stop the node itself, then let heaptrack's script write its file.
  kill -TERM "$(zarn_pid b)" 2>/dev/null
  wait "${NODE_PID[b]}" 2>/dev/null
  file="$(ls "$E2E_TMP"/heaptrack.b*.zst "$E2E_TMP"/heaptrack.b*.gz 2>/dev/null | head -n 1)"
  if [ -n "$file" ]; then
    heaptrack_print -f "$file" 2>/dev/null | grep -E '^(total runtime|calls to allocation|temporary|peak heap|peak RSS|total memory leaked)' || true
  else
    echo "no heaptrack output"
  fi
fi
