#!/usr/bin/env bash
# The hub killed with kill -9 under a write load, 50 times (ZARN_E2E_HUB_KILLS). Two loops edit
# a peer each through the admin form (its name carries a sequence number) and two loops register
# a node each through POST /peer/init/ (its key carries the number); every write the hub
# acknowledged (303 for the form, 200 for the registration) is recorded. The loops run
# throughout; the hub is killed 0-300 ms after it answers, that is in the middle of the writes.
# After each kill, with the hub down: PRAGMA integrity_check is ok and each record holds its
# loop's last acknowledged write or the one that was in flight; then the hub starts again on
# the same root directory and must answer. Then the hub is killed during its first start, 30
# times (ZARN_E2E_FIRST_KILLS), and the start after each kill must come up and sign in with its
# initial-password file. Needs root; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin hub_kill

command -v sqlite3 >/dev/null || { echo "hub_kill: needs sqlite3" >&2; exit 1; }

KILLS="${ZARN_E2E_HUB_KILLS:-50}"
HUB_DIR="$E2E_TMP/hub"
DB="$HUB_DIR/db.sqlite3"
NID=""
EDIT_PEERS=(1 2)
INIT_PEERS=(3 4)
declare -A API_KEY

# in_hub_ns <cmd...>
in_hub_ns() { ip netns exec "$E2E_ID-h" "$@"; }

start_hub_again() {
  e2e_spawn "$E2E_HUB_LOG" h "$E2E_HUB_BIN" -root-dir "$HUB_DIR" -listen 127.0.0.1:8080 -insecure
  E2E_HUB_PID=$E2E_LAST_PID
  local i
  for i in $(seq 500); do
    e2e_curl -o /dev/null --max-time 1 "$E2E_HUB_URL/sign-in/" 2>/dev/null && return 0
    e2e_running "$E2E_HUB_PID" || break
    sleep 0.01
  done
  e2e_fail "the hub did not answer after a restart"
}

# edit_loop <peer ip>: edits the peer's name to e<ip>s<seq> for seq = 1, 2, ...; writes each seq
# to $E2E_TMP/sent-<ip> before sending it and appends each acknowledged one to $E2E_TMP/ack-<ip>.
edit_loop() {
  local ip="$1" seq=0 token="" code jar="$E2E_TMP/jar-$ip"
  local page="$E2E_HUB_URL/admin/peer/edit/?NetworkID=$NID&PeerIP=$ip"
  cp "$E2E_TMP/cookies.txt" "$jar"
  while :; do
    if [ -z "$token" ]; then
      token="$(in_hub_ns curl -sS --max-time 2 -b "$jar" "$page" 2>/dev/null | csrf_of)"
      [ -n "$token" ] || { sleep 0.01; continue; }
    fi
    seq=$((seq + 1))
    echo "$seq" >"$E2E_TMP/sent-$ip.new" && mv "$E2E_TMP/sent-$ip.new" "$E2E_TMP/sent-$ip"
    code="$(in_hub_ns curl -s --max-time 2 -b "$jar" -o /dev/null -w '%{http_code} %{redirect_url}' \
      --data-urlencode "CSRF=$token" --data-urlencode "Name=e${ip}s$seq" \
      --data-urlencode "PublicIP=" --data-urlencode "Port=$((4000 + ip))" "$page")"
    case "$code" in
      "303 "*"/admin/peer/view/"*) echo "$seq" >>"$E2E_TMP/ack-$ip" ;;
      "000 "*) ;;  # no answer: the hub is down
      *) echo "$seq $code" >>"$E2E_TMP/other-$ip"; token="" ;;
    esac
  done
}

# init_loop <peer ip>: registers keys whose first bytes spell the sequence number; sent and
# acknowledged as edit_loop.
init_loop() {
  local ip="$1" seq=0 code key
  while :; do
    seq=$((seq + 1))
    echo "$seq" >"$E2E_TMP/sent-$ip.new" && mv "$E2E_TMP/sent-$ip.new" "$E2E_TMP/sent-$ip"
    key="$(printf 'i%dn%029d' "$ip" "$seq" | head -c 32 | base64 -w0)"
    code="$(in_hub_ns curl -s --max-time 2 -u ":${API_KEY[$ip]}" -o /dev/null -w '%{http_code}' \
      --data-binary "{\"EncPubKey\":\"$key\",\"PubSignKey\":\"$key\"}" "$E2E_HUB_URL/peer/init/")"
    case "$code" in
      200) echo "$seq" >>"$E2E_TMP/ack-$ip" ;;
      000) ;;
      *) echo "$seq $code" >>"$E2E_TMP/other-$ip" ;;
    esac
  done
}

setup() {
  e2e_netns h || return 1
  e2e_start_hub h 127.0.0.1 8080 "$HUB_DIR" || return 1
  NID="$(hub_create_network kill 10.79.0.0)" || return 1
  local ip
  for ip in "${EDIT_PEERS[@]}" "${INIT_PEERS[@]}"; do
    hub_create_peer "$NID" "$ip" "p$ip" "" $((4000 + ip)) 0 || return 1
    API_KEY[$ip]="$(hub_api_key "$NID" "$ip")" || return 1
    : >"$E2E_TMP/ack-$ip"
    echo 0 >"$E2E_TMP/sent-$ip"
  done
  for ip in "${EDIT_PEERS[@]}"; do
    edit_loop "$ip" &
    E2E_PIDS+=($!)
  done
  for ip in "${INIT_PEERS[@]}"; do
    init_loop "$ip" &
    E2E_PIDS+=($!)
  done
}

# stored_seq <ip>: the sequence number the database holds for the peer's loop (0: none yet).
stored_seq() {
  local ip="$1" v
  if [ "$ip" -le 2 ]; then
    v="$(sqlite3 "$DB" "SELECT Name FROM peers WHERE NetworkID=$NID AND PeerIP=$ip")"
    case "$v" in "e${ip}s"*) echo "${v#e"${ip}"s}" ;; *) echo 0 ;; esac
  else
    v="$(sqlite3 "$DB" "SELECT CAST(PubKey AS TEXT) FROM peers WHERE NetworkID=$NID AND PeerIP=$ip")"
    case "$v" in "i${ip}n"*) echo $((10#${v#i"${ip}"n})) ;; *) echo 0 ;; esac
  fi
}

scenario_kills() {
  local i ip acked got sent integrity writes0 writes=0
  for i in $(seq "$KILLS"); do
    sleep "$(printf '0.%03d' $((RANDOM % 301)))"
    e2e_is_ours "$E2E_HUB_PID" && kill -KILL "$E2E_HUB_PID"
    wait "$E2E_HUB_PID" 2>/dev/null
    integrity="$(sqlite3 "$DB" 'PRAGMA integrity_check' 2>&1)"
    [ "$integrity" = ok ] || { e2e_fail "kill $i: integrity_check: $integrity"; return 1; }
    for ip in "${EDIT_PEERS[@]}" "${INIT_PEERS[@]}"; do
      acked="$(tail -n 1 "$E2E_TMP/ack-$ip")"
      acked="${acked:-0}"
      got="$(stored_seq "$ip")"
      # Read after the database: a write that was stored had been sent. Writes whose answer
      # never came (the kill, or curl's 2 s limit on a loaded machine) may be stored too.
      sent="$(cat "$E2E_TMP/sent-$ip")"
      if [ "$got" -lt "$acked" ] || [ "$got" -gt "$sent" ]; then
        e2e_fail "kill $i: peer $ip holds write $got, the last acknowledged is $acked, the last sent $sent"
        return 1
      fi
    done
    start_hub_again || return 1
  done
  for ip in "${EDIT_PEERS[@]}" "${INIT_PEERS[@]}"; do
    writes=$((writes + $(wc -l <"$E2E_TMP/ack-$ip")))
  done
  local other
  other="$(cat "$E2E_TMP"/other-* 2>/dev/null | awk '{ print $2 }' | sort | uniq -c | tr '\n' ' ')"
  e2e_log "  $KILLS kills, $writes writes acknowledged; other answers: ${other:-none}"
  # The hub that starts after the last kill still serves the admin pages and the nodes.
  hub_get "/admin/peer/view/?NetworkID=$NID&PeerIP=1" >/dev/null || { e2e_fail "the admin pages fail"; return 1; }
  hub_fetch_state "${API_KEY[3]}" | grep -q '"Peers"' || { e2e_fail "fetch-state fails"; return 1; }
  [ "$writes" -gt "$KILLS" ] || { e2e_fail "too few writes reached the hub to tell anything"; return 1; }
}


# The hub killed during its first start, on a fresh root directory each time, 0-150 ms after
# it was started (where it makes its schema and the administrator password): the start after
# the kill must come up, and its initial-password file must sign the administrator in.
scenario_first_start() {
  local i dir hit=0 pid
  e2e_netns f || return 1
  for i in $(seq "${ZARN_E2E_FIRST_KILLS:-30}"); do
    dir="$E2E_TMP/first-$i"
    mkdir -p "$dir"
    e2e_spawn "$dir/hub.log" f "$E2E_HUB_BIN" -root-dir "$dir" -listen 127.0.0.1:8080 -insecure
    pid=$E2E_LAST_PID
    sleep "$(printf '0.%03d' $((RANDOM % 151)))"
    e2e_is_ours "$pid" && kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    [ -e "$dir/initial-password" ] && hit=$((hit + 1))
    E2E_HUB_NS=f E2E_HUB_DIR="$dir" E2E_HUB_URL=http://127.0.0.1:8080
    rm -f "$E2E_TMP/cookies.txt"
    e2e_spawn "$dir/hub-again.log" f "$E2E_HUB_BIN" -root-dir "$dir" -listen 127.0.0.1:8080 -insecure
    E2E_HUB_PID=$E2E_LAST_PID
    E2E_LOGS=("$dir/hub.log" "$dir/hub-again.log")
    wait_for 10 e2e_hub_answers || { e2e_fail "kill $i: the hub does not start after a kill in its first start"; return 1; }
    hub_sign_in || { e2e_fail "kill $i: the initial password does not sign in"; return 1; }
    e2e_stop "$E2E_HUB_PID"
    rm -rf "$dir"
  done
  e2e_log "  ${ZARN_E2E_FIRST_KILLS:-30} kills in the first start; $hit left an initial-password file"
}

if e2e_scenario setup setup; then
  e2e_scenario kills scenario_kills
fi
e2e_scenario first_start scenario_first_start
echo "hub_kill: $failures failed"
[ "$failures" = 0 ]
