#!/usr/bin/env bash
# kill -9 against the node's state files, 200 times each way:
#   writer   a process that stores state.json documents in a loop (the node's own storeJson) is
#            killed 0-50 ms after its start; the file must then be the newest document it
#            reported stored or the one after it, complete, never a torn mix;
#   start-up a node (first start: registration; later starts: raising startup_count.json) is
#            killed 0-50 ms after its start; every state file present must load, the start-up
#            count never falls or jumps, config.json never changes once written (every fourth
#            start removes it first, to kill registrations too), and at the end a start works
#            and holds the keys the hub has.
# Needs root; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin state_kill

WRITER="$E2E_BUILD/tests/e2e/state_writer"
[ -x "$WRITER" ] || { echo "missing program: $WRITER" >&2; exit 1; }

KILLS="${ZARN_E2E_KILLS:-200}"
NET=kill
PUB=10.77.0.2

# rand_delay: 0 to 50 ms, for sleep.
rand_delay() { printf '0.%03d' $((RANDOM % 51)); }

# kill_ours <pid>: kill -9 of a child of ours, then reap it.
kill_ours() {
  e2e_is_ours "$1" && kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

scenario_writer() {
  local file="$E2E_TMP/state.json" out="$E2E_TMP/writer.out"
  local i next=1 last got pid stored=0 torn=0
  for i in $(seq "$KILLS"); do
    "$WRITER" write "$file" "$next" >"$out" 2>&1 &
    pid=$!
    sleep "$(rand_delay)"
    kill_ours "$pid"
    last="$(sed -n 's/^stored //p' "$out" | tail -n 1)"
    if [ ! -e "$file" ]; then
      [ -z "$last" ] || { e2e_fail "kill $i: state.json missing after storing $last"; return 1; }
      continue
    fi
    got="$("$WRITER" check "$file" 2>&1)" || { torn=$((torn + 1)); e2e_fail "kill $i: $got"; return 1; }
    # Nothing reported in this run: the file is the previous run's newest or the one after.
    [ -n "$last" ] || last=$((next - 1))
    if [ "$got" != "$last" ] && [ "$got" != $((last + 1)) ]; then
      e2e_fail "kill $i: state.json holds document $got, the last one reported stored is $last"
      return 1
    fi
    [ "$got" -gt $((next - 1)) ] && stored=$((stored + 1))
    next=$((got + 1))
  done
  e2e_log "  $KILLS kills, $((next - 1)) documents stored, $stored runs stored at least one; $(ls "$E2E_TMP" | grep -c 'state.json.tmp') .tmp left"
}

setup_node_ns() {
  e2e_netns n || return 1
  # The node's public address, on a veth pair whose both ends are in the namespace.
  e2e_veth n d0 "$PUB/24" n d1 "" || return 1
  e2e_start_hub n 127.0.0.1 8080 "$E2E_TMP/hub" || return 1
  local nid
  nid="$(hub_create_network "$NET" 10.78.0.0)" || return 1
  hub_create_peer "$nid" 1 one "$PUB" 4001 0 || return 1
  NODE_KEY[one]="$(hub_api_key "$nid" 1)" || return 1
}

scenario_startup() {
  local dir="$E2E_TMP/home-one/.zarn/$NET" i prev=0 count line config_copy="$E2E_TMP/config.first"
  local registered=0 reached=0 out fresh=0
  for i in $(seq "$KILLS"); do
    local from=$(($( [ -n "${NODE_LOG[one]:-}" ] && node_lines one || echo 0) + 1))
    # Every fourth start registers anew (as after a lost config.json), so that kills also land
    # in registrations, between its store of state.json and that of config.json.
    if [ $((i % 4)) = 0 ]; then
      rm -f "$dir/config.json" "$config_copy"
      fresh=$((fresh + 1))
    fi
    e2e_start_node one n "$NET" "${NODE_KEY[one]}"
    sleep "$(rand_delay)"
    kill_ours "${NODE_PID[one]}"
    node_logged one '^\[Main\] Listening on :' "$from" && reached=$((reached + 1))
    [ -d "$dir" ] || continue
    out="$("$WRITER" check-dir "$dir" 2>&1)" || { e2e_fail "kill $i: $out"; return 1; }
    line="$(tail -n 1 <<<"$out")"
    count="$(awk '{ print $2 }' <<<"$line")"
    if [ "$count" != "$prev" ] && [ "$count" != $((prev + 1)) ]; then
      e2e_fail "kill $i: startup count went from $prev to $count"
      return 1
    fi
    prev="$count"
    if [ -e "$dir/config.json" ]; then
      if [ ! -e "$config_copy" ]; then
        cp "$dir/config.json" "$config_copy"
        registered=$((registered + 1))
      elif ! cmp -s "$dir/config.json" "$config_copy"; then
        e2e_fail "kill $i: config.json changed after it was written"
        return 1
      fi
    fi
  done
  e2e_log "  $KILLS kills: $fresh starts without config.json, $registered registrations completed, $reached starts got as far as listening; count $prev"
  # The next start works: it listens, counts one more start and holds the keys the hub gave out.
  local from=$(($(node_lines one) + 1))
  e2e_start_node one n "$NET" "${NODE_KEY[one]}"
  wait_for 20 node_logged one '^\[Main\] Listening on :' "$from" ||
    { e2e_fail "the start after the kills did not come up"; return 1; }
  out="$("$WRITER" check-dir "$dir" 2>&1)" || { e2e_fail "after the kills: $out"; return 1; }
  count="$(awk '{ print $2 }' <<<"$(tail -n 1 <<<"$out")")"
  [ "$count" = $((prev + 1)) ] || { e2e_fail "the start after the kills counted $count, want $((prev + 1))"; return 1; }
  local key state
  key="$(json_field PubKey <"$dir/config.json")"
  state="$(hub_fetch_state "${NODE_KEY[one]}")" || return 1
  grep -qF "\"PubKey\":\"$key\"" <<<"$state" ||
    { e2e_fail "config.json's key $key is not the one the hub has"; return 1; }
  e2e_stop_node one
}


e2e_scenario writer scenario_writer
if e2e_scenario setup setup_node_ns; then
  e2e_scenario startup scenario_startup
fi
echo "state_kill: $failures failed"
[ "$failures" = 0 ]
