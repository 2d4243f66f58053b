#!/usr/bin/env bash
# The hub under load, in a network namespace of its own on its loopback: a network of 20 peers,
# 10 of them registered; 200 keep-alive clients poll "GET /peer/fetch-state/" with their API keys
# for 60 s, all from one address as nodes behind a NAT router (more than the hub's limit of 64
# connections without credentials per address: a node's counts no more once its key is checked),
# while 1,000 further connections stay open without a byte, 40 from each of 25 addresses, and
# the sign-in page is fetched every 100 ms. Every answer must be 200, 99% of the sign-in pages must come within
# 100 ms and every one within 500 ms (a single late page is the scheduler of a shared machine, a
# stall is a fault), no idle connection may be dropped before the run ends, and the hub's peak
# RSS (VmHWM) must stay under 200 MiB. The hub starts with a soft descriptor limit of 1024, below
# what 1,200 connections need: it raises its own soft limit to the hard one.
#
# Each poller sends its next request HUB_LOAD_PAUSE_MS after an answer (default 10, about 20,000
# requests a second in all; a node polls once a minute); 0 makes every poller send at once.
# Environment: HUB_LOAD_SECONDS (default 60), HUB_LOAD_POLLERS (200), HUB_LOAD_IDLE (1000),
# HUB_LOAD_PAUSE_MS (10).
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin hub_load -e

seconds="${HUB_LOAD_SECONDS:-60}"
pollers="${HUB_LOAD_POLLERS:-200}"
idle="${HUB_LOAD_IDLE:-1000}"
pause_ms="${HUB_LOAD_PAUSE_MS:-10}"
# The sign-in page's bounds, from runs of this test on two cores (taskset -c 0,1; release build):
#   idle machine                             p99 4.0-4.2 ms, slowest 5-6 ms
#   two busy loops on the same two cores     p99 9.8-11 ms,  slowest 14-20 ms
#   four busy loops on them                  p99 19 ms,      slowest 25 ms
# 100 ms is five times the p99 of the hardest load, and 500 ms twenty times its slowest page;
# a page that has to queue behind the pollers' 20,000 requests a second (a blocked worker, the
# database taken one request at a time) is still caught.
p99_probe_ms=100
max_probe_ms=500
max_rss_kib=$((200 * 1024))

load_bin="$E2E_BUILD/tests/e2e/hub_load"
[ -x "$load_bin" ] || { e2e_log "missing program: $load_bin"; exit 1; }

# The hub is started through a wrapper that lowers the soft descriptor limit to the common
# default, so the test shows the hub lifting it.
real_hub="$E2E_HUB_BIN"
E2E_HUB_BIN="$E2E_TMP/hub-1024"
printf '#!/bin/sh\nulimit -Sn 1024\nexec "%s" "$@"\n' "$real_hub" >"$E2E_HUB_BIN"
chmod +x "$E2E_HUB_BIN"

e2e_netns hub
port=8080
e2e_start_hub hub 127.0.0.1 "$port" "$E2E_TMP/hub"

nid="$(hub_create_network load 10.77.0.0)"
keys="$E2E_TMP/keys.txt"
: >"$keys"
for ip in $(seq 1 20); do
  hub_create_peer "$nid" "$ip" "peer$ip" "" 0 0
  key="$(hub_api_key "$nid" "$ip")"
  printf '%s\n' "$key" >>"$keys"
  if [ "$ip" -le 10 ]; then
    enc="$(head -c 32 /dev/urandom | base64)"
    sign="$(head -c 32 /dev/urandom | base64)"
    e2e_in hub curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -u ":$key" \
      --data "{\"EncPubKey\":\"$enc\",\"PubSignKey\":\"$sign\"}" "$E2E_HUB_URL/peer/init/" |
      grep -qx 200 || { e2e_fail "registration of peer $ip failed"; exit 1; }
  fi
done
registered="$(hub_fetch_state "$(head -n 1 "$keys")" | grep -o '"PeerIP"' | wc -l)"
[ "$registered" = 10 ] || { e2e_fail "state shows $registered registered peers, want 10"; exit 1; }

hub_pid="$E2E_HUB_PID"
soft_limit="$(awk '/^Max open files/ { print $4 }' "/proc/$hub_pid/limits")"
rss_before="$(awk '/^VmRSS/ { print $2 }' "/proc/$hub_pid/status")"
sessions_before="$(sqlite3 "$E2E_HUB_DIR/db.sqlite3" 'SELECT COUNT(*) FROM sessions')"
e2e_log "hub pid $hub_pid: soft descriptor limit $soft_limit, RSS ${rss_before} KiB before the run"

report="$E2E_TMP/load.txt"
e2e_log "load: $pollers pollers (pause ${pause_ms} ms), $idle idle connections, sign-in probe every 100 ms, ${seconds} s"
(
  # Descriptors the hub holds at the middle of the run.
  sleep $((seconds / 2))
  ls "/proc/$hub_pid/fd" 2>/dev/null | wc -l >"$E2E_TMP/fds.txt"
) &
fd_pid=$!
E2E_PIDS+=("$fd_pid")
status=0
e2e_in hub "$load_bin" "127.0.0.1:$port" "$seconds" "$pollers" "$idle" "$keys" "$pause_ms" \
  >"$report" ||
  status=$?
wait "$fd_pid" 2>/dev/null || true
cat "$report" >&2

fig() { awk -v k="$1" '$1 == k { print $2 }' "$report"; }
peak_kib="$(awk '/^VmHWM/ { print $2 }' "/proc/$hub_pid/status")"
sessions_after="$(sqlite3 "$E2E_HUB_DIR/db.sqlite3" 'SELECT COUNT(*) FROM sessions')"
e2e_log "hub descriptors at mid-run: $(cat "$E2E_TMP/fds.txt" 2>/dev/null || echo '?')"
e2e_log "hub peak RSS (VmHWM): $peak_kib KiB; session rows: $sessions_before before, $sessions_after after"

problems=0
check() {
  if ! eval "$1"; then
    e2e_log "FAILED: $2"
    problems=$((problems + 1))
  fi
}
check '[ "$status" = 0 ]' "the load tool saw error answers or lost connections (exit $status)"
check '[ "$soft_limit" -gt 1024 ] || [ "$(ulimit -Hn)" -le 1024 ]' \
  "the hub kept its soft descriptor limit at $soft_limit"
check 'awk -v m="$(fig probe_p99_ms)" -v l="$p99_probe_ms" "BEGIN { exit !(m < l) }"' \
  "99th percentile of the sign-in page $(fig probe_p99_ms) ms, limit $p99_probe_ms ms"
check 'awk -v m="$(fig probe_max_ms)" -v l="$max_probe_ms" "BEGIN { exit !(m < l) }"' \
  "slowest sign-in page $(fig probe_max_ms) ms, limit $max_probe_ms ms"
check '[ "$peak_kib" -lt "$max_rss_kib" ]' "peak RSS $peak_kib KiB, limit $max_rss_kib KiB"
check '[ "$(fig idle_open_at_end)" = "$idle" ]' "$(fig idle_open_at_end) of $idle idle connections open at the end"
check 'e2e_running "$hub_pid"' "the hub is not running after the load"
# The probe keeps its cookie, as a browser does: the run adds at most a handful of sessions.
check '[ "$((sessions_after - sessions_before))" -le 2 ]' \
  "the run added $((sessions_after - sessions_before)) session rows"

if [ "$problems" -ne 0 ]; then
  e2e_dump_logs
  exit 1
fi
e2e_log "PASS: hub under load"
