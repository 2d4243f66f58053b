#!/usr/bin/env bash
# Measures how fast the hub's changes reach running nodes, end to end in network namespaces:
#   - from the administrator's save of a peer to every running node having applied the new
#     state (the new state stored in its state.json), over ROUNDS saves;
#   - from a new node's start (its peers running) to every running node having its keys, and to
#     the new node's first link up;
#   - the bytes of a poll that finds the state unchanged, beside those of one that gets it.
# N running nodes (default 3), each in a namespace of its own behind the hub's namespace, which
# routes between them (node i at 10.200.i.2, public, port 4000 + i). Prints the median and the
# worst of each figure. Needs root and a release build:
#   bench/state_push.sh [N] [ROUNDS]      (ZARN_BUILD_DIR defaults to build/release)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ZARN_BUILD_DIR="${ZARN_BUILD_DIR:-$root/build/release}"
source "$root/tests/e2e/lib.sh"
e2e_begin state_push

N="${1:-3}"
ROUNDS="${2:-10}"
NET=push
NET_PREFIX=10.78.0
ABSENT=254  # a registered peer that never runs; the saves change its name
NEW=$((N + 1))
NETWORK_ID=""

[ "$N" -ge 1 ] && [ "$N" -le 200 ] || { e2e_log "state_push: N must be 1-200"; exit 1; }

build_topology() {
  e2e_netns hub || return 1
  e2e_in hub sysctl -qw net.ipv4.ip_forward=1
  local i
  for i in $(seq 1 "$NEW"); do
    e2e_netns "n$i" || return 1
    e2e_veth hub "h$i" "10.200.$i.1/24" "n$i" "e$i" "10.200.$i.2/24" || return 1
    ip -n "$E2E_ID-n$i" route add default via "10.200.$i.1" || return 1
  done
}

setup_hub() {
  e2e_start_hub hub 10.200.1.1 8080 "$E2E_TMP/hub" || return 1
  NETWORK_ID="$(hub_create_network "$NET" "$NET_PREFIX.0")" || return 1
  local i
  for i in $(seq 1 "$NEW"); do
    hub_create_peer "$NETWORK_ID" "$i" "node$i" "10.200.$i.2" "$((4000 + i))" 0 || return 1
    NODE_KEY[$i]="$(hub_api_key "$NETWORK_ID" "$i")" || return 1
  done
  hub_create_peer "$NETWORK_ID" "$ABSENT" absent "" 4254 0 || return 1
  local key
  key="$(hub_api_key "$NETWORK_ID" "$ABSENT")" || return 1
  e2e_in hub curl -sS --max-time 10 -o /dev/null -f -u ":$key" \
    --data "{\"EncPubKey\":\"$(head -c 32 /dev/urandom | base64 -w 0)\",\"PubSignKey\":\"$(head -c 32 /dev/urandom | base64 -w 0)\"}" \
    "$E2E_HUB_URL/peer/init/"
}

# wait_stored <text> <t0> <nodes...>: waits up to 90 s until every node's state.json holds the
# text, and prints each node's delay after t0 in seconds, one per line.
wait_stored() {
  local text="$1" t0="$2"
  shift 2
  local -A file_of=()
  local n files=()
  for n in "$@"; do
    file_of["$(node_state_dir "$n")/state.json"]="$n"
  done
  local pending=("${!file_of[@]}") deadline
  deadline="$(awk -v t="$t0" 'BEGIN { printf "%.3f", t + 90 }')"
  while [ "${#pending[@]}" -gt 0 ]; do
    local missing=() f t
    mapfile -t missing < <(grep -L -F -- "$text" "${pending[@]}" 2>/dev/null)
    t="$(now)"
    for f in "${pending[@]}"; do
      if [[ " ${missing[*]} " != *" $f "* ]]; then
        awk -v a="$t0" -v b="$t" 'BEGIN { printf "%.3f\n", b - a }'
      fi
    done
    pending=("${missing[@]}")
    [ "${#pending[@]}" -eq 0 ] && break
    if awk -v t="$t" -v d="$deadline" 'BEGIN { exit !(t > d) }'; then
      e2e_log "state_push: no new state within 90 s at ${pending[*]}"
      return 1
    fi
    sleep 0.005
  done
}

# wait_fast <secs> <cmd...>: wait_for with a 20 ms step, for the figures.
wait_fast() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.02
  done
}

# summary <label>: the median and the worst of the numbers on standard input.
summary() {
  sort -n | awk -v label="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print label ": no samples"; exit 1 }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: %d samples, median %.3f s, worst %.3f s\n", label, NR, m, v[NR] }'
}

# poll_bytes prints the bytes on the wire (HTTP/1.1 without TLS, headers included) of a poll
# that finds the state unchanged, held for a second, beside those of a poll that gets the state.
poll_bytes() {
  local url="$E2E_HUB_URL/peer/fetch-state/" tag
  local cmd=(curl -sS --max-time 10 -o /dev/null -u ":${NODE_KEY[1]}" -A "zarn/0.1.0")
  tag="$(e2e_in hub "${cmd[@]}" -D - "$url" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')"
  [ -n "$tag" ] || { e2e_log "state_push: the hub sends no ETag"; return 1; }
  e2e_in hub "${cmd[@]}" -w '%{http_code} %{size_request} %{size_header} %{size_download}\n' \
    -H "If-None-Match: $tag" -H "Prefer: wait=1" "$url" |
    awk '{ printf "unchanged poll (%s): %d bytes asked, %d answered\n", $1, $2, $3 + $4 }'
  e2e_in hub "${cmd[@]}" -w '%{http_code} %{size_request} %{size_header} %{size_download}\n' "$url" |
    awk '{ printf "state poll (%s): %d bytes asked, %d answered\n", $1, $2, $3 + $4 }'
}

main() {
  build_topology || return 1
  setup_hub || return 1
  local i running=()
  for i in $(seq 1 "$N"); do
    e2e_start_node "$i" "n$i" "$NET" "${NODE_KEY[$i]}"
    running+=("$i")
  done
  for i in "${running[@]}"; do
    wait_for 30 node_logged "$i" '^Initialization successful\.$' ||
      { e2e_fail "node $i did not register"; return 1; }
  done
  # Every running node has every other's keys before the first save: then each has polled once.
  local last_key
  last_key="$(json_field PubKey <"$(node_state_dir "$N")/config.json")"
  wait_stored "$last_key" "$(now)" "${running[@]}" >/dev/null || return 1

  local k t0 delays="$E2E_TMP/delays"
  : >"$delays"
  for k in $(seq 1 "$ROUNDS"); do
    t0="$(now)"
    hub_edit_peer "$NETWORK_ID" "$ABSENT" "m$k-$RANDOM" "" 4254 0 || return 1
    local name
    name="$(hub_fetch_state "${NODE_KEY[1]}" | grep -o '"m'"$k"'-[0-9]*"' | head -n 1)"
    wait_stored "$name" "$t0" "${running[@]}" >>"$delays" || return 1
    sleep 0.5
  done
  summary "save to applied, $N nodes, $ROUNDS saves" <"$delays"
  poll_bytes || return 1

  t0="$(now)"
  e2e_start_node "$NEW" "n$NEW" "$NET" "${NODE_KEY[$NEW]}"
  wait_fast 30 node_logged "$NEW" '^Initialization successful\.$' ||
    { e2e_fail "the new node did not register"; return 1; }
  local new_key
  new_key="$(json_field PubKey <"$(node_state_dir "$NEW")/config.json")"
  wait_stored "$new_key" "$t0" "${running[@]}" | summary "new node's start to applied at $N nodes" ||
    return 1
  wait_fast 30 node_logged "$NEW" '\| UP +\| Got ACK\.$' ||
    { e2e_fail "the new node brought no link up"; return 1; }
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "new node'"'"'s start to its first link up: %.2f s\n", b - a }'
}

main
