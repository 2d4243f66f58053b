# Shared helpers of the end-to-end tests and of scripts/demo; source it from bash.
#
# Everything a script makes carries the prefix zt<PID> (E2E_ID): network namespaces are
# "$E2E_ID-<name>", veth ends "$E2E_ID-<tag>" (at most 15 bytes, so tags are short) and are
# created straight inside their namespaces, so nothing appears in the host's namespace unless a
# script asks for it. e2e_cleanup, run on EXIT, INT and TERM, kills every process the script
# started (by PID, then whatever still runs inside its own namespaces), deletes its namespaces and
# host-side veths and removes its temporary directory.
#
# An end-to-end script starts with two lines, this file's source (or fault_lib.sh's, which
# sources this one) and e2e_begin with the script's name.
#
# Variables a script may set:
#   E2E_KEEP_TMP=1   keep the temporary directory (for debugging)
#   E2E_ON_EXIT      a function that e2e_cleanup calls first, with the script's exit status
# Variables e2e_begin sets:
#   E2E_ROOT (the source tree), E2E_BUILD (the build tree), and those of e2e_find_bins and
#   e2e_init
# Variables e2e_init sets:
#   E2E_ID, E2E_TMP (a fresh directory), E2E_HUB_BIN, E2E_ZARN_BIN

E2E_ID="zt$$"
E2E_TMP=""
E2E_PIDS=()        # every background process started through e2e_spawn
E2E_NETNS=()       # namespaces made by e2e_netns
E2E_HOST_LINKS=()  # veth ends made in the host namespace
E2E_LOGS=()        # log files shown (tail) when something fails
E2E_CLEANED=0
E2E_ON_EXIT=""

e2e_log() { printf '%s\n' "$*" >&2; }

# e2e_init <tmp parent> sets up the temporary directory and the traps.
e2e_init() {
  local parent="${1:-${ZARN_TEST_TMPDIR:-/tmp}}"
  mkdir -p "$parent"
  E2E_TMP="$(mktemp -d "$parent/$E2E_ID.XXXXXX")"
  # The hub is reached inside our namespaces, never through a proxy of the host: curl and the
  # nodes' HTTP client would otherwise follow these.
  unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
  trap e2e_cleanup EXIT
  trap 'e2e_log "interrupted"; exit 130' INT
  trap 'e2e_log "terminated"; exit 143' TERM
}

# e2e_begin <name> [-e]: the start of every end-to-end script. Bash's strict mode (set -uo
# pipefail; -e adds set -e, for a script that ends at its first failing command); a refusal
# unless run as root ("<name>: needs root", status 1); E2E_ROOT, and E2E_BUILD from
# ZARN_BUILD_DIR, which must be set; the build's hub and zarn (status 1 when one is missing);
# and e2e_init with the temporary directory in ZARN_TEST_TMPDIR (default /tmp).
e2e_begin() {
  set -uo pipefail
  if [ "${2:-}" = -e ]; then set -e; fi
  [ "$(id -u)" = 0 ] || { e2e_log "$1: needs root"; exit 1; }
  E2E_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  E2E_BUILD="${ZARN_BUILD_DIR:?ZARN_BUILD_DIR must name the build directory}"
  e2e_find_bins "$E2E_BUILD" || exit 1
  e2e_init "${ZARN_TEST_TMPDIR:-/tmp}"
}

# e2e_find_bins <build dir> finds hub and zarn in a build tree.
e2e_find_bins() {
  local build="$1"
  E2E_HUB_BIN="$build/cmd/hub/hub"
  E2E_ZARN_BIN="$build/cmd/zarn/zarn"
  local b
  for b in "$E2E_HUB_BIN" "$E2E_ZARN_BIN"; do
    [ -x "$b" ] || { e2e_log "missing program: $b"; return 1; }
  done
}

e2e_cleanup() {
  local status=$?
  [ "$E2E_CLEANED" = 1 ] && return 0
  E2E_CLEANED=1
  set +e
  [ -n "$E2E_ON_EXIT" ] && "$E2E_ON_EXIT" "$status"
  local pid ns link
  for pid in "${E2E_PIDS[@]}"; do
    e2e_is_ours "$pid" && kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${E2E_PIDS[@]}"; do
    e2e_reap "$pid"
  done
  # Anything still running inside our own namespaces was started there by this script.
  for ns in "${E2E_NETNS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
  done
  for ns in "${E2E_NETNS[@]}"; do
    ip netns delete "$ns" 2>/dev/null
  done
  for link in "${E2E_HOST_LINKS[@]}"; do
    ip link delete "$link" 2>/dev/null
  done
  if [ -n "$E2E_TMP" ] && [ -d "$E2E_TMP" ]; then
    if [ "${E2E_KEEP_TMP:-0}" = 1 ]; then
      e2e_log "kept $E2E_TMP"
    else
      rm -rf "$E2E_TMP"
    fi
  fi
}

# e2e_is_ours <pid>: whether the PID is still a child of this shell. Bash reaps its children on
# its own, so the number of one that has ended may already belong to another process.
e2e_is_ours() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"  # the fields after the command name
  local fields
  read -r -a fields <<<"$stat"
  [ "${fields[1]}" = "$$" ]
}

# e2e_running <pid>: whether that child of ours still runs (it is not a zombie).
e2e_running() {
  e2e_is_ours "$1" || return 1
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

e2e_ended() { ! e2e_running "$1"; }

# e2e_reap <pid>: waits up to 3 s for a process we signalled, then kills it.
e2e_reap() {
  local pid="$1" i
  for i in $(seq 30); do
    e2e_running "$pid" || break
    sleep 0.1
  done
  e2e_is_ours "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# e2e_fail <message>: prints the message and the tails of every registered log; returns 1.
e2e_fail() {
  e2e_log "FAILURE: $*"
  e2e_dump_logs
  return 1
}

e2e_dump_logs() {
  local f
  for f in "${E2E_LOGS[@]}"; do
    [ -f "$f" ] || continue
    e2e_log "----- last lines of $f"
    tail -n 40 "$f" >&2
  done
  e2e_log "-----"
}

# wait_for <secs> <cmd...>: runs cmd every 0.2 s until it succeeds; fails after secs.
wait_for() {
  local secs="$1"
  shift
  local deadline=$((SECONDS + secs))
  while ! "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
    sleep 0.2
  done
}

# --- namespaces and links ---------------------------------------------------------------------

# e2e_netns <name>: creates namespace $E2E_ID-<name> with loopback up and IPv6 off (so that the
# kernel sends nothing of its own into the tunnel interfaces).
e2e_netns() {
  local ns="$E2E_ID-$1"
  ip netns add "$ns" || return 1
  E2E_NETNS+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# e2e_ifname <tag>: the interface name for a tag; refuses names longer than 15 bytes.
e2e_ifname() {
  local name="$E2E_ID-$1"
  if [ "${#name}" -gt 15 ]; then
    e2e_log "interface name too long: $name"
    return 1
  fi
  printf '%s' "$name"
}

# e2e_veth <ns1> <tag1> <addr1/len> <ns2> <tag2> <addr2/len>: a veth pair "$E2E_ID-<tag1>",
# "$E2E_ID-<tag2>" made straight inside the two namespaces, with its addresses and both ends up.
# An empty ns means the host's namespace; an empty address leaves that end without one.
e2e_veth() {
  local ns1="$1" t1="$2" a1="$3" ns2="$4" t2="$5" a2="$6"
  local n1 n2
  n1="$(e2e_ifname "$t1")" || return 1
  n2="$(e2e_ifname "$t2")" || return 1
  local where1=() where2=()
  [ -n "$ns1" ] && where1=(netns "$E2E_ID-$ns1")
  [ -n "$ns2" ] && where2=(netns "$E2E_ID-$ns2")
  ip link add "$n1" "${where1[@]}" type veth peer name "$n2" "${where2[@]}" || return 1
  [ -z "$ns1" ] && E2E_HOST_LINKS+=("$n1")
  [ -z "$ns2" ] && E2E_HOST_LINKS+=("$n2")
  e2e_addr_up "$ns1" "$n1" "$a1" && e2e_addr_up "$ns2" "$n2" "$a2"
}

e2e_addr_up() {
  local ns="$1" dev="$2" addr="$3"
  local ipn=(ip)
  [ -n "$ns" ] && ipn=(ip -n "$E2E_ID-$ns")
  if [ -n "$addr" ]; then
    "${ipn[@]}" addr add "$addr" dev "$dev" || return 1
  fi
  "${ipn[@]}" link set "$dev" up
}

# e2e_nat_router <ns> <wan tag> [masquerade options]: the namespace forwards and masquerades what
# leaves through its uplink, the veth end <wan tag> ("random,fully-random": another random port
# for every destination, which hole punching cannot beat). New connections from the uplink are
# dropped, to the router and through it, as home routers do.
e2e_nat_router() {
  local ns="$1" wan opts="${3:-}"
  wan="$(e2e_ifname "$2")" || return 1
  e2e_in "$ns" sysctl -qw net.ipv4.ip_forward=1
  e2e_in "$ns" nft -f - <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "$wan" masquerade $opts
  }
}
table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "$wan" ct state new drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "$wan" ct state new drop
  }
}
EOF
}

# e2e_in <ns> <cmd...>: runs a command inside one of our namespaces.
e2e_in() {
  local ns="$1"
  shift
  ip netns exec "$E2E_ID-$ns" "$@"
}

# e2e_spawn <log file> <ns or ""> <cmd...>: starts a command in the background with its standard
# output and error in the log file; prints nothing, sets E2E_LAST_PID.
e2e_spawn() {
  local log="$1" ns="$2"
  shift 2
  if [ -n "$ns" ]; then
    ip netns exec "$E2E_ID-$ns" "$@" >"$log" 2>&1 </dev/null &
  else
    "$@" >"$log" 2>&1 </dev/null &
  fi
  E2E_LAST_PID=$!
  E2E_PIDS+=("$E2E_LAST_PID")
}

# e2e_stop <pid>: stops one process we started and forgets it.
e2e_stop() {
  local pid="$1" i
  e2e_is_ours "$pid" && kill -TERM "$pid" 2>/dev/null
  e2e_reap "$pid"
  for i in "${!E2E_PIDS[@]}"; do
    [ "${E2E_PIDS[$i]}" = "$pid" ] && unset 'E2E_PIDS[i]'
  done
  return 0
}

# --- the hub ------------------------------------------------------------------------------------

# Where curl runs (a namespace name or empty for the host) and the hub's base URL.
E2E_HUB_NS=""
E2E_HUB_URL=""
E2E_HUB_DIR=""

# e2e_start_hub <ns or ""> <addr> <port> <root dir>: starts the hub with a fresh root directory,
# waits until it answers and signs in the administrator with the generated password.
e2e_start_hub() {
  local ns="$1" addr="$2" port="$3" dir="$4"
  mkdir -p "$dir"
  E2E_HUB_NS="$ns"
  E2E_HUB_URL="http://$addr:$port"
  E2E_HUB_DIR="$dir"
  E2E_HUB_LOG="$dir/hub.log"
  E2E_LOGS+=("$E2E_HUB_LOG")
  e2e_spawn "$E2E_HUB_LOG" "$ns" "$E2E_HUB_BIN" -root-dir "$dir" -listen "$addr:$port" -insecure
  E2E_HUB_PID=$E2E_LAST_PID
  if ! wait_for 20 e2e_hub_answers; then
    e2e_fail "hub did not answer at $E2E_HUB_URL"
    return 1
  fi
  hub_sign_in
}

e2e_hub_answers() {
  e2e_running "$E2E_HUB_PID" || return 1
  [ -s "$E2E_HUB_DIR/initial-password" ] || return 1
  e2e_curl -o /dev/null "$E2E_HUB_URL/sign-in/"
}

e2e_curl() {
  local cmd=(curl -sS --max-time 10 -b "$E2E_TMP/cookies.txt" -c "$E2E_TMP/cookies.txt" "$@")
  if [ -n "$E2E_HUB_NS" ]; then
    ip netns exec "$E2E_ID-$E2E_HUB_NS" "${cmd[@]}"
  else
    "${cmd[@]}"
  fi
}

# hub_get <path>: the page's body; fails unless the answer is 200.
hub_get() {
  local out="$E2E_TMP/page.html" code
  code="$(e2e_curl -o "$out" -w '%{http_code}' "$E2E_HUB_URL$1")" || return 1
  if [ "$code" != 200 ]; then
    e2e_log "GET $1 answered $code: $(head -c 300 "$out")"
    return 1
  fi
  cat "$out"
}

# csrf_of: the CSRF token of the form in the page on standard input.
csrf_of() { sed -n 's/.*name="CSRF" value="\([^"]*\)".*/\1/p' | head -n 1; }

# hub_post <form page path> <post path> <field=value>...: reads the form page for its CSRF token,
# then posts the fields (URL-encoded) with the token, as a browser submits the form. Expects a
# 303 and prints its Location.
hub_post() {
  local form="$1" target="$2"
  shift 2
  local token
  token="$(hub_get "$form" | csrf_of)" || return 1
  if [ -z "$token" ]; then
    e2e_log "no CSRF token on $form"
    return 1
  fi
  local args=(--data-urlencode "CSRF=$token") f
  for f in "$@"; do
    args+=(--data-urlencode "$f")
  done
  local out="$E2E_TMP/post.out" code location
  code="$(e2e_curl -o "$out" -D "$E2E_TMP/post.headers" -w '%{http_code}' "${args[@]}" \
    "$E2E_HUB_URL$target")" || return 1
  if [ "$code" != 303 ]; then
    e2e_log "POST $target answered $code: $(head -c 300 "$out")"
    return 1
  fi
  location="$(sed -n 's/^[Ll]ocation: *\([^[:space:]]*\).*/\1/p' "$E2E_TMP/post.headers")"
  printf '%s\n' "$location"
}

# hub_sign_in signs in with the password from the hub's initial-password file.
hub_sign_in() {
  local pw loc
  pw="$(tr -d '[:space:]' <"$E2E_HUB_DIR/initial-password")"
  loc="$(hub_post /sign-in/ /sign-in/ "Password=$pw")" || { e2e_fail "sign-in refused"; return 1; }
  if ! hub_get /admin/network/list/ | grep -q '<h2>Networks</h2>'; then
    e2e_fail "sign-in did not lead to the network list"
    return 1
  fi
}

# hub_create_network <name> <network address>: prints the new network's NetworkID.
hub_create_network() {
  local loc
  loc="$(hub_post /admin/network/create/ /admin/network/create/ "Name=$1" "Network=$2")" ||
    { e2e_fail "creating network $1 failed"; return 1; }
  local id="${loc##*NetworkID=}"
  case "$id" in
    '' | *[!0-9]*) e2e_fail "unexpected redirect after creating a network: $loc"; return 1 ;;
  esac
  printf '%s\n' "$id"
}

# hub_create_peer <network id> <ip byte> <name> <public ip or ""> <port> <relay 0|1>
hub_create_peer() {
  local nid="$1" ip="$2" name="$3" pub="$4" port="$5" relay="$6"
  local fields=("NetworkID=$nid" "IP=$ip" "Name=$name" "PublicIP=$pub" "Port=$port")
  [ "$relay" = 1 ] && fields+=("Relay=on")
  local loc
  loc="$(hub_post "/admin/peer/create/?NetworkID=$nid" /admin/peer/create/ "${fields[@]}")" ||
    { e2e_fail "creating peer $name failed"; return 1; }
  if [ "$loc" != "/admin/peer/view/?NetworkID=$nid&PeerIP=$ip" ]; then
    e2e_fail "unexpected redirect after creating peer $name: $loc"
    return 1
  fi
}

# hub_edit_peer <network id> <ip byte> <name> <public ip or ""> <port> <relay 0|1>: submits the
# peer's edit form with these values.
hub_edit_peer() {
  local nid="$1" ip="$2" name="$3" pub="$4" port="$5" relay="$6"
  local page="/admin/peer/edit/?NetworkID=$nid&PeerIP=$ip"
  local fields=("Name=$name" "PublicIP=$pub" "Port=$port")
  [ "$relay" = 1 ] && fields+=("Relay=on")
  local loc
  loc="$(hub_post "$page" "$page" "${fields[@]}")" || { e2e_fail "editing peer $name failed"; return 1; }
  if [ "$loc" != "/admin/peer/view/?NetworkID=$nid&PeerIP=$ip" ]; then
    e2e_fail "unexpected redirect after editing peer $name: $loc"
    return 1
  fi
}

# hub_api_key <network id> <ip byte>: the API key shown on the peer's page.
hub_api_key() {
  local key
  key="$(hub_get "/admin/peer/view/?NetworkID=$1&PeerIP=$2" |
    sed -n 's/.*<pre><code>\([^<]*\)<\/code><\/pre>.*/\1/p' | head -n 1)"
  if [ -z "$key" ]; then
    e2e_fail "no API key on the page of peer $2"
    return 1
  fi
  printf '%s\n' "$key"
}

# hub_fetch_state <api key>: the network state as the node with that key fetches it.
hub_fetch_state() {
  local cmd=(curl -sS --max-time 10 -u ":$1" "$E2E_HUB_URL/peer/fetch-state/")
  if [ -n "$E2E_HUB_NS" ]; then
    ip netns exec "$E2E_ID-$E2E_HUB_NS" "${cmd[@]}"
  else
    "${cmd[@]}"
  fi
}

# json_field <name> < file: the first string value of a JSON field (flat scan; enough for the
# base64 keys of config.json and the counters of the state files).
json_field() { grep -o "\"$1\": *\"[^\"]*\"" | head -n 1 | sed 's/.*: *"\(.*\)"/\1/'; }
json_number() { grep -o "\"$1\": *[0-9]*" | head -n 1 | sed 's/.*: *//'; }

# --- nodes --------------------------------------------------------------------------------------

# Per node name: its namespace, home, log and PID; NODE_BIN, when set, the program it runs
# instead of E2E_ZARN_BIN; NODE_IP, set by the script, its address byte in the network.
declare -A NODE_NS NODE_HOME NODE_LOG NODE_PID NODE_KEY NODE_NET NODE_BIN NODE_IP

# e2e_start_node <name> <ns> <network name> <api key>: starts zarn with its own HOME.
e2e_start_node() {
  local name="$1" ns="$2" net="$3" key="$4"
  local home="${NODE_HOME[$name]:-$E2E_TMP/home-$name}"
  mkdir -p "$home"
  NODE_NS[$name]="$ns"
  NODE_HOME[$name]="$home"
  NODE_KEY[$name]="$key"
  NODE_NET[$name]="$net"
  local log="$E2E_TMP/node-$name.log"
  if [ -z "${NODE_LOG[$name]:-}" ]; then
    E2E_LOGS+=("$log")
  fi
  NODE_LOG[$name]="$log"
  # Keep the log of earlier runs: a restart appends after a marker line.
  printf '=== start %s\n' "$(date +%T)" >>"$log"
  ip netns exec "$E2E_ID-$ns" env HOME="$home" "${NODE_BIN[$name]:-$E2E_ZARN_BIN}" -name "$net" \
    -hub-address "$E2E_HUB_URL" -api-key "$key" >>"$log" 2>&1 </dev/null &
  NODE_PID[$name]=$!
  E2E_PIDS+=("${NODE_PID[$name]}")
}

e2e_stop_node() {
  e2e_stop "${NODE_PID[$1]}"
}

# node_lines <name>: how many lines the node's log has (marks where a later look begins).
node_lines() { wc -l <"${NODE_LOG[$1]}"; }

# node_logged <name> <extended regex> [from line]: whether the node's log (from a line on) has a
# matching line.
node_logged() {
  local from="${3:-1}"
  tail -n "+$from" "${NODE_LOG[$1]}" | grep -Eq -- "$2"
}

node_alive() { e2e_running "${NODE_PID[$1]}"; }

# slot_of <node> <peer> <regex> [from line]: the node logged the regex on its line for the peer
# (the peer's NODE_IP, three digits, and its name).
slot_of() {
  node_logged "$1" "^$(printf '%03d' "${NODE_IP[$2]}") +$2: .*$3" "${4:-1}"
}

# node_state_dir <name>: the folder of the node's state files (config.json, state.json,
# startup_count.json, ...) below its HOME.
node_state_dir() { printf '%s/.zarn/%s' "${NODE_HOME[$1]}" "${NODE_NET[$1]}"; }
node_startup_count() { json_number Count <"$(node_state_dir "$1")/startup_count.json"; }

# node_rx_packets <name>: how many packets the node's TUN interface has received.
node_rx_packets() {
  e2e_in "${NODE_NS[$1]}" cat "/sys/class/net/${NODE_NET[$1]}/statistics/rx_packets"
}

# e2e_ping <ns> <addr> [count]: quiet ping; prints the summary line with the times.
e2e_ping() {
  local ns="$1" addr="$2" count="${3:-1}"
  e2e_in "$ns" ping -n -q -c "$count" -i 0.2 -W 2 "$addr" | tail -n 1
}

ping_ok() { e2e_in "$1" ping -n -q -c 1 -W 1 "$2" >/dev/null 2>&1; }

# --- captures -----------------------------------------------------------------------------------

declare -A CAP_PID CAP_FILE

# e2e_capture_start <name> <ns> <interface> <filter> [snaplen]: tcpdump into $E2E_TMP/<name>.pcap;
# returns once tcpdump listens.
e2e_capture_start() {
  local name="$1" ns="$2" dev="$3" filter="$4" snaplen="${5:-262144}"
  local file="$E2E_TMP/$name.pcap" log="$E2E_TMP/$name.tcpdump.log"
  CAP_FILE[$name]="$file"
  e2e_spawn "$log" "$ns" tcpdump -Z root -n -U --immediate-mode -s "$snaplen" -i "$dev" -w "$file" "$filter"
  CAP_PID[$name]=$E2E_LAST_PID
  if ! wait_for 10 grep -q "listening on" "$log"; then
    e2e_fail "tcpdump on $ns/$dev did not start: $(cat "$log")"
    return 1
  fi
}

# e2e_capture_stop <name> [filter...]: stops the capture once it holds, for each filter given, a
# packet that matches it (tcpdump may write a packet some time after it crossed the interface),
# waiting up to 10 s for them; returns 1 when one never came.
e2e_capture_stop() {
  local name="$1" pid="${CAP_PID[$1]}" filter status=0
  shift
  for filter in "$@"; do
    wait_for 10 e2e_capture_holds "$name" "$filter" || status=1
  done
  e2e_is_ours "$pid" && kill -INT "$pid" 2>/dev/null
  e2e_stop "$pid"
  return "$status"
}

e2e_capture_holds() { [ "$(e2e_capture_count "$1" "$2")" -gt 0 ]; }

# e2e_capture_count <name> <filter> [from epoch] [to epoch]: how many captured packets match the
# filter, counting only those between the two times (seconds since the epoch) when given.
e2e_capture_count() {
  local name="$1" filter="$2" from="${3:-0}" to="${4:-99999999999}"
  tcpdump -n -tt -r "${CAP_FILE[$name]}" "$filter" 2>/dev/null |
    awk -v from="$from" -v to="$to" '$1 >= from && $1 <= to { n++ } END { print n + 0 }'
}

# tunnel_between <byte1> <byte2>: a capture filter for tunnel datagrams whose header names the
# two peers as source and destination (either way), relayed ones included.
tunnel_between() {
  printf 'udp and ((udp[10] = %d and udp[11] = %d) or (udp[10] = %d and udp[11] = %d))' \
    "$1" "$2" "$2" "$1"
}

# e2e_capture_payload <name> <filter>: the UDP payload of the first matching packet, in hex.
e2e_capture_payload() {
  tcpdump -n -x -c 1 -r "${CAP_FILE[$1]}" "$2" 2>/dev/null |
    awk '/^[[:space:]]+0x[0-9a-f]+:/ { for (i = 2; i <= NF; i++) hex = hex $i } END { print hex }' |
    {
      read -r hex
      [ -n "$hex" ] || return 1
      local ihl=$((16#${hex:1:1} * 4))
      printf '%s\n' "${hex:$(((ihl + 8) * 2))}"
    }
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# e2e_scenario <name> <function>: runs one scenario of a test, prints PASS or FAIL with its time,
# counts failures in $failures and returns the function's status.
failures=0
e2e_scenario() {
  local name="$1" t0
  t0="$(now)"
  e2e_log "== $name"
  if "$2"; then
    echo "PASS $name ($(elapsed "$t0") s)"
  else
    echo "FAIL $name ($(elapsed "$t0") s)"
    failures=$((failures + 1))
    return 1
  fi
}
