#!/usr/bin/env bash
# A link under 5% loss, 1% duplication and reordering. The kernels of our test machines have no
# netem, so a userspace relay (tools/impair, fixed seed) stands between the two nodes:
#
#   a 10.80.1.2 ---- 10.80.1.1 [m: hub, impair] 10.80.2.1 ---- 10.80.2.2 b
#
# m does not route, so the only path between a and b is impair: the hub tells a that b lives at
# 10.80.1.1:4002 and b that a lives at 10.80.2.1:4001. Both have public addresses, so a (byte 1)
# is the server and b the client. A 50 MB TCP transfer b -> a must arrive intact; the link must
# be up afterwards; and no datagram may be taken twice: each node's TUN interface received at
# most the distinct data datagrams impair delivered to it, and the receivers logged the
# duplicates as such. Needs root; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin impair

IMPAIR="$E2E_BUILD/tests/e2e/impair"
TCP_SINK="$E2E_BUILD/tests/e2e/tcp_sink"

FAULT_NET=imp
FAULT_PREFIX=10.81.0
NODE_IP=([a]=1 [b]=2)
MB="${ZARN_E2E_IMPAIR_MB:-50}"
# Per mille: loss, duplication, reordering; and the seed.
# ZARN_E2E_IMPAIR="DROP DUP REORDER" overrides the rates for runs by hand.
read -r DROP DUP REORDER <<<"${ZARN_E2E_IMPAIR:-50 10 20}"
SEED="${ZARN_E2E_IMPAIR_SEED:-1}"
IMPAIR_OUT="$E2E_TMP/impair.out"

setup() {
  local ns
  for ns in m a b; do e2e_netns "$ns" || return 1; done
  e2e_veth m ma 10.80.1.1/24 a am 10.80.1.2/24 &&
    e2e_veth m mb 10.80.2.1/24 b bm 10.80.2.2/24 || return 1
  e2e_start_hub m 0.0.0.0 8080 "$E2E_TMP/hub" || return 1
  NODE_HUB=([a]=http://10.80.1.1:8080 [b]=http://10.80.2.1:8080)
  local nid
  nid="$(hub_create_network "$FAULT_NET" "$FAULT_PREFIX.0")" || return 1
  hub_create_peer "$nid" 1 a 10.80.2.1 4001 0 && hub_create_peer "$nid" 2 b 10.80.1.1 4002 0 || return 1
  NODE_KEY[a]="$(hub_api_key "$nid" 1)" && NODE_KEY[b]="$(hub_api_key "$nid" 2)" || return 1
  e2e_spawn "$IMPAIR_OUT" m "$IMPAIR" "$SEED" "$DROP" "$DUP" "$REORDER" \
    10.80.1.1:4002 10.80.1.2:4001 10.80.2.1:4001 10.80.2.2:4002
  wait_for 5 grep -q forwarding "$IMPAIR_OUT" || { e2e_fail "impair did not start: $(cat "$IMPAIR_OUT")"; return 1; }
  fault_start_registered a b || return 1
  T_UP="$(now)"
  wait_for 60 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "no ping b -> a through impair"; return 1; }
  e2e_log "  link up through impair after $(elapsed "$T_UP") s"
}

# impair_stat <direction> <field>: the last figure impair printed.
impair_stat() {
  grep "^$1 " "$IMPAIR_OUT" | tail -n 1 | awk -v f="$2" '{ for (i = 2; i < NF; i += 2) if ($i == f) print $(i + 1) }'
}

scenario_transfer() {
  head -c "${MB}M" /dev/urandom >"$E2E_TMP/blob"
  local want out="$E2E_TMP/received" log="$E2E_TMP/sink.log"
  want="$(sha256sum <"$E2E_TMP/blob" | cut -d' ' -f1)"
  e2e_spawn "$log" a bash -c "'$TCP_SINK' 5001 > '$out'"
  local sink=$E2E_LAST_PID
  wait_for 10 grep -q listening "$log" || { e2e_fail "tcp_sink did not start"; return 1; }
  local t0
  t0="$(now)"
  if ! timeout 300 ip netns exec "$E2E_ID-b" bash -c "cat '$E2E_TMP/blob' > /dev/tcp/$(fault_tun_ip a)/5001"; then
    e2e_fail "the transfer b -> a failed after $(elapsed "$t0") s"
    return 1
  fi
  wait_for 30 e2e_ended "$sink" || { e2e_fail "the receiver did not finish"; return 1; }
  e2e_stop "$sink"
  local secs got
  secs="$(elapsed "$t0")"
  got="$(sha256sum <"$out" | cut -d' ' -f1)"
  rm -f "$out" "$E2E_TMP/blob"
  e2e_log "  b -> a: $MB MiB in $secs s"
  [ "$got" = "$want" ] || { e2e_fail "sha256 mismatch: $got"; return 1; }
  wait_for 20 ping_ok b "$(fault_tun_ip a)" || { e2e_fail "the link is down after the transfer"; return 1; }
  wait_for 20 ping_ok a "$(fault_tun_ip b)" || { e2e_fail "no ping a -> b after the transfer"; return 1; }
}

scenario_once() {
  sleep 1.5  # impair prints its figures every second
  local d
  for d in 1to2 2to1; do
    e2e_log "  impair $d: $(grep "^$d " "$IMPAIR_OUT" | tail -n 1)"
  done
  local rx_a rx_b data_a data_b
  rx_a="$(node_rx_packets a)" rx_b="$(node_rx_packets b)"
  data_b="$(impair_stat 1to2 data)" data_a="$(impair_stat 2to1 data)"
  local dups_sent dups_logged_a dups_logged_b
  dups_sent=$(($(impair_stat 1to2 duplicated) + $(impair_stat 2to1 duplicated)))
  # Ten lines a second of each kind, and the count of the rest once a second.
  dups_logged_a=$(($(count_logged a 'Dropping (data|control) packet as duplicate: ') +
    $(count_suppressed a 'Dropping (data|control) packet as duplicate')))
  dups_logged_b=$(($(count_logged b 'Dropping (data|control) packet as duplicate: ') +
    $(count_suppressed b 'Dropping (data|control) packet as duplicate')))
  local downs
  downs="$(count_logged b 'Timeout\.$')"
  e2e_log "  a's TUN received $rx_a of $data_a distinct data datagrams, b's $rx_b of $data_b"
  e2e_log "  duplicates sent $dups_sent, dropped as duplicates by a $dups_logged_a, by b $dups_logged_b"
  e2e_log "  b's link timed out $downs times"
  [ "$rx_a" -le "$data_a" ] || { e2e_fail "a's TUN took more packets than distinct datagrams arrived"; return 1; }
  [ "$rx_b" -le "$data_b" ] || { e2e_fail "b's TUN took more packets than distinct datagrams arrived"; return 1; }
  [ "$dups_sent" -gt 0 ] || { e2e_fail "impair duplicated nothing"; return 1; }
  # A duplicate of a datagram that could not be opened anyway (sent while the link was being
  # set up) is dropped for that reason, not as a duplicate; nothing else may be missing.
  local logged=$((dups_logged_a + dups_logged_b))
  [ "$logged" -le "$dups_sent" ] || { e2e_fail "more duplicates logged than sent"; return 1; }
  [ $((logged * 10)) -ge $((dups_sent * 9)) ] || { e2e_fail "only $logged of $dups_sent duplicates were dropped as such"; return 1; }
}

e2e_scenario setup setup || { echo "impair: set-up failed"; exit 1; }
e2e_scenario transfer scenario_transfer
e2e_scenario once scenario_once
echo "impair: $failures failed"
[ "$failures" = 0 ]
