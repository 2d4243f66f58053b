#!/usr/bin/env bash
# The README's quickstart, step by step, with the commands taken from its marked blocks
# (<!-- quickstart:NAME --> ... <!-- /quickstart -->), so that the README and this test cannot
# drift apart:
#
#   inet      the internet: routes between the public segments
#   hub       198.51.100.2 (hub.example.com), the hub on port 443 with a certificate from a local
#             ACME authority (pebble and its DNS mock on the namespace's loopback)
#   relay     198.51.100.10, public address, relay (peer 1)
#   nata      203.0.113.2 masquerade, LAN 192.168.1.0/24: alice (peer 2)
#   natb      203.0.113.10 masquerade, LAN 192.168.2.0/24: bob (peer 3)
#
# The programs and units are those that `cmake --install` puts into a staging root. Each host's
# /etc/zarn, /var/lib/zarn-hub and /var/cache are directories of this test (the blocks' paths are
# rewritten), and systemd cannot run here: `systemctl enable --now UNIT` runs the installed unit's
# ExecStart line by hand in the host's namespace, with the unit's environment file, Environment=
# lines, specifiers, umask and capabilities (setpriv): the hub as a user of its own with only
# CAP_NET_BIND_SERVICE, the nodes as root with only CAP_NET_ADMIN and CAP_NET_BIND_SERVICE. The
# nodes resolve hub.example.com through a hosts file and trust the local authority's root, both
# bind-mounted in their own mount namespaces. The network, its peers and their keys are made
# through the hub's forms, from the README's table. At the end, two of the README's
# troubleshooting lines are checked on real nodes: a wrong API key and no CAP_NET_ADMIN.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin quickstart -e

tmp="$E2E_TMP"
readme="$E2E_ROOT/README.md"
fail() { e2e_fail "$*"; exit 1; }
# A failing command of a README block ends the test (set -e); the exit names the block.
CURRENT_BLOCK=""
on_exit() {
  local status=$1
  if [ "$status" != 0 ] && [ -n "$CURRENT_BLOCK" ]; then
    e2e_log "FAILURE: the README block '$CURRENT_BLOCK' failed (status $status)"
    e2e_dump_logs
  fi
}
E2E_ON_EXIT=on_exit

HUB_NAME=hub.example.com
HUB_ADDR=198.51.100.2
RELAY_ADDR=198.51.100.10
EXAMPLE_KEY=XEKAQCZUWOGSO6ALPQU25732EKFOOL63

# readme_block <name>: the lines of the README's marked block, without the code fences.
readme_block() {
  awk -v name="$1" '
    $0 == "<!-- quickstart:" name " -->" { on = 1; next }
    on && $0 == "<!-- /quickstart -->" { exit }
    on && !/^```/ { print }' "$readme"
}
for b in hub peers node check; do
  [ -n "$(readme_block "$b")" ] || fail "the README has no quickstart block '$b'"
done

# --- the installed files -------------------------------------------------------------------------
root="$tmp/root"
DESTDIR="$root" cmake --install "$E2E_BUILD" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
units="$root/lib/systemd/system"

# unit_value <unit file> <key>: the values of the key's lines, one per line.
unit_value() { sed -n "s/^$2=//p" "$1"; }

# env_file <file>: its KEY=VALUE lines (comments and empty lines left out), one per line.
env_file() { grep -Ev '^[[:space:]]*(#|$)' "$1"; }

# exec_words <unit file> <instance> <env file>: the unit's ExecStart as words, one per line, as
# systemd expands it: %i is the instance, ${VAR} one word, $VAR split at white space; programs
# under /usr/bin are the staging root's.
exec_words() {
  local unit="$1" inst="$2" envf="$3" line w
  line="$(unit_value "$unit" ExecStart)"
  line="${line//%i/$inst}"
  (
    # KEY=VALUE lines as systemd reads them: the value is the rest of the line, without the
    # quotes around it.
    local k v
    while IFS= read -r kv; do
      k="${kv%%=*}" v="${kv#*=}"
      case "$v" in \"*\" | \'*\') v="${v:1:${#v}-2}" ;; esac
      export "$k=$v"
    done < <(env_file "$envf")
    for w in $line; do
      case "$w" in
        '${'*'}') v="${w:2:${#w}-3}"; printf '%s\n' "${!v:-}" ;;
        '$'*) v="${w:1}"; for x in ${!v:-}; do printf '%s\n' "$x"; done ;;
        /usr/bin/*) printf '%s\n' "$root$w" ;;
        *) printf '%s\n' "$w" ;;
      esac
    done
  )
}

# --- the hosts -----------------------------------------------------------------------------------
for ns in inet hub relay nata alice natb bob; do e2e_netns "$ns"; done
e2e_in inet sysctl -qw net.ipv4.ip_forward=1
e2e_veth inet h0 198.51.100.1/29 hub h1 "$HUB_ADDR/29"
e2e_veth inet r0 198.51.100.9/29 relay r1 "$RELAY_ADDR/29"
e2e_veth inet a0 203.0.113.1/29 nata a1 203.0.113.2/29
e2e_veth inet b0 203.0.113.9/29 natb b1 203.0.113.10/29
e2e_veth nata al 192.168.1.1/24 alice ae 192.168.1.2/24
e2e_veth natb bl 192.168.2.1/24 bob be 192.168.2.2/24
ip -n "$E2E_ID-hub" route add default via 198.51.100.1
ip -n "$E2E_ID-relay" route add default via 198.51.100.9
ip -n "$E2E_ID-nata" route add default via 203.0.113.1
ip -n "$E2E_ID-natb" route add default via 203.0.113.9
ip -n "$E2E_ID-alice" route add default via 192.168.1.1
ip -n "$E2E_ID-bob" route add default via 192.168.2.1
e2e_nat_router nata a1
e2e_nat_router natb b1

# --- the local ACME authority in the hub's namespace ---------------------------------------------
acme="$tmp/acme"
mkdir -p "$acme"
(
  cd "$acme"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=quickstart ACME API CA" -keyout api-ca.key -out api-ca.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout api.key -out api.csr
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >api.ext
  openssl x509 -req -in api.csr -CA api-ca.pem -CAkey api-ca.key -CAcreateserial -days 30 \
    -extfile api.ext -out api.pem
) >"$tmp/openssl.log" 2>&1 || { cat "$tmp/openssl.log" >&2; fail "openssl failed"; }
cat >"$acme/pebble-config.json" <<JSON
{
  "pebble": {
    "listenAddress": "127.0.0.1:14000",
    "managementListenAddress": "127.0.0.1:15000",
    "certificate": "$acme/api.pem",
    "privateKey": "$acme/api.key",
    "httpPort": 5002,
    "tlsPort": 443,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false
  }
}
JSON
E2E_LOGS+=("$acme/pebble.log")
# The validator resolves every name to the hub's loopback (and no AAAA record: IPv6 is off).
e2e_spawn "$acme/dns.log" hub pebble-challtestsrv -dns01 127.0.0.1:8053 -defaultIPv4 127.0.0.1 \
  -defaultIPv6 "" -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055
e2e_spawn "$acme/pebble.log" hub env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 \
  pebble -config "$acme/pebble-config.json" -dnsserver 127.0.0.1:8053 -strict=false
wait_for 20 e2e_in hub curl -sf --cacert "$acme/api-ca.pem" https://localhost:14000/dir ||
  fail "pebble does not answer"
ACME_OPTIONS="-acme-directory https://localhost:14000/dir -acme-ca $acme/api-ca.pem"

# --- systemctl, zarn and ping as the blocks use them, on the current host ------------------------
declare -A HOST_NS=([hub]=hub [relay]=relay [alice]=alice [bob]=bob)
HOST=""  # the host the block runs on
host_dir() { printf '%s/host-%s' "$tmp" "$1"; }
declare -A UNIT_PID

# unit_caps <unit file> <key>: the capabilities of the unit's line as setpriv takes them
# ("-all,+net_admin,+net_bind_service").
unit_caps() {
  local caps="-all" c
  for c in $(unit_value "$1" "$2"); do
    c="${c#CAP_}"
    caps+=",+${c,,}"
  done
  printf '%s' "$caps"
}

# The uid that stands in for the hub unit's DynamicUser (the first of systemd's range for them).
HUB_UID=61184

# The hub's unit by hand: its environment file plus the options that point it at the local
# authority (what ZARN_HUB_OPTIONS in /etc/zarn/hub.env is for), its state and cache
# directories, XDG_CACHE_HOME from its Environment= line, its umask, and a user of its own that
# has only the unit's capabilities (setpriv), as DynamicUser= and AmbientCapabilities= make it.
start_hub_unit() {
  local h unit envf words
  h="$(host_dir "$HOST")"
  unit="$units/zarn-hub.service"
  envf="$tmp/hub-unit.env"
  env_file "$h/etc/zarn/hub.env" >"$envf"
  grep -q '^ZARN_HUB_OPTIONS=.' "$envf" || echo "ZARN_HUB_OPTIONS=$ACME_OPTIONS" >>"$envf"
  mkdir -p "$h/var/lib/zarn-hub" "$h/var/cache/zarn-hub"
  chmod 0700 "$h/var/lib/zarn-hub" "$h/var/cache/zarn-hub"
  mapfile -t words < <(exec_words "$unit" "" "$envf")
  words=("${words[@]//\/var\/lib\/zarn-hub/$h/var/lib/zarn-hub}")
  local cache
  cache="$(unit_value "$unit" Environment | sed -n 's/^XDG_CACHE_HOME=//p')"
  cache="${cache//%C/$h/var/cache}"
  E2E_HUB_LOG="$h/hub.log"
  E2E_LOGS+=("$E2E_HUB_LOG")
  local umask caps user=()
  umask="$(unit_value "$unit" UMask)"
  caps="$(unit_caps "$unit" AmbientCapabilities)"
  [ "$caps" = "$(unit_caps "$unit" CapabilityBoundingSet)" ] ||
    fail "the hub's unit bounds other capabilities than it gives"
  if grep -qx 'DynamicUser=yes' "$unit"; then
    user=(--reuid="$HUB_UID" --regid="$HUB_UID" --clear-groups --inh-caps="$caps" --ambient-caps="$caps")
    chmod 0711 "$tmp" "$h"
    chown -R "$HUB_UID:$HUB_UID" "$h/var/lib/zarn-hub" "$h/var/cache/zarn-hub"
    if ! setpriv "${user[@]}" sh -c 'test -x "$0" && test -r "$1"' "${words[0]}" "$acme/api-ca.pem"; then
      e2e_log "the hub's user cannot reach ${words[0]} (a parent directory is closed): it runs as root"
      user=()
    fi
  fi
  e2e_log "+ [$HOST] ${words[*]}"
  # shellcheck disable=SC2016
  e2e_spawn "$E2E_HUB_LOG" "${HOST_NS[$HOST]}" env HOME=/ XDG_CACHE_HOME="$cache" \
    setpriv "${user[@]}" --bounding-set="$caps" --no-new-privs \
    sh -c 'umask "$0" && exec "$@"' "$umask" "${words[@]}"
  UNIT_PID[$HOST/zarn-hub]=$E2E_LAST_PID
  E2E_HUB_PID=$E2E_LAST_PID
  E2E_HUB_DIR="$h/var/lib/zarn-hub"
  # `systemctl enable --now` returns once the service runs; the next line of the block reads
  # the password file, which the hub writes at once.
  wait_for 20 test -s "$E2E_HUB_DIR/initial-password" || fail "the hub wrote no initial-password"
}

# A node's unit by hand: its environment file (which must be root's, mode 0600), HOME from the
# unit's Environment= line made this host's, its umask, root with only the unit's capabilities
# (setpriv), in the host's namespace with the hosts file and the authority's root that stand in
# for DNS and the public CAs.
start_node_unit() {
  local inst="$1" h unit envf words home
  h="$(host_dir "$HOST")"
  unit="$units/zarn@.service"
  envf="$h/etc/zarn/$inst.env"
  [ "$(stat -c %a "$envf")" = 600 ] || fail "$envf has mode $(stat -c %a "$envf"), not 600"
  mapfile -t words < <(exec_words "$unit" "$inst" "$envf")
  home="$(unit_value "$unit" Environment | sed -n 's/^HOME=//p')"
  [ "$home" = /root ] || fail "the node's unit sets HOME=$home"
  home="$h/root"
  install -d -m 0700 "$home/.zarn"
  # The file's variables reach the node through the environment only, as systemd passes them:
  # exported for this function's children, never on a command line.
  local -x HOME="$home"
  local kv k v
  while IFS= read -r kv; do
    k="${kv%%=*}" v="${kv#*=}"
    case "$v" in \"*\" | \'*\') v="${v:1:${#v}-2}" ;; esac
    local -x "$k=$v"
  done < <(env_file "$envf")
  local log="$h/zarn@$inst.log"
  E2E_LOGS+=("$log")
  NODE_LOG[$HOST]="$log"
  NODE_HOME[$HOST]="$home"
  e2e_log "+ [$HOST] ${words[*]}"
  local umask caps
  umask="$(unit_value "$unit" UMask)"
  caps="$(unit_caps "$unit" CapabilityBoundingSet)"
  # shellcheck disable=SC2016
  e2e_spawn "$log" "${HOST_NS[$HOST]}" sh -c \
    'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt &&
     umask "$2" && shift 2 && exec "$@"' "$tmp/hosts" "$tmp/ca.pem" "$umask" \
    setpriv --bounding-set="$caps" --no-new-privs "${words[@]}"
  UNIT_PID[$HOST/zarn@$inst]=$E2E_LAST_PID
  NODE_PID[$HOST]=$E2E_LAST_PID
}

systemctl() {
  [ "$1 $2" = "enable --now" ] || fail "the quickstart runs 'systemctl $*', which this test cannot"
  case "$3" in
    zarn-hub | zarn-hub.service) start_hub_unit ;;
    zarn@*) local inst="${3#zarn@}"; start_node_unit "${inst%.service}" ;;
    *) fail "unknown unit $3" ;;
  esac
}

zarn() {
  e2e_log "+ [$HOST] zarn $*"
  e2e_in "${HOST_NS[$HOST]}" env HOME="$(host_dir "$HOST")/root" "$root/usr/bin/zarn" "$@"
}

ping() {
  e2e_log "+ [$HOST] ping $*"
  e2e_in "${HOST_NS[$HOST]}" ping -n "$@"
}

# run_block <host> <block> [sed expression]: runs the README's block on the host, its paths
# made the host's. Call it on its own, not in a condition, so that set -e stops at a failing
# command of the block.
run_block() {
  HOST="$1"
  local h script
  h="$(host_dir "$HOST")"
  mkdir -p "$h"
  script="$(readme_block "$2" | sed -e "s|/etc/zarn|$h/etc/zarn|g" \
    -e "s|/var/lib/zarn-hub|$h/var/lib/zarn-hub|g" ${3:+-e "$3"})"
  e2e_log "== README block '$2' on $HOST"
  CURRENT_BLOCK="$2"
  eval "$script"
  CURRENT_BLOCK=""
}

# --- 1. the hub ----------------------------------------------------------------------------------
run_block hub hub >"$tmp/hub-block.out"
cmp -s "$tmp/hub-block.out" "$E2E_HUB_DIR/initial-password" ||
  fail "the hub block did not print the initial password"
wait_for 60 grep -q "acme: certificate for $HUB_NAME obtained" "$E2E_HUB_LOG" ||
  fail "the hub got no certificate for $HUB_NAME"
e2e_in hub curl -sS --cacert "$acme/api-ca.pem" https://localhost:15000/roots/0 -o "$tmp/ca.pem"
printf '127.0.0.1 localhost\n%s %s\n' "$HUB_ADDR" "$HUB_NAME" >"$tmp/hosts"

# --- 2. network and peers through the hub's forms, over HTTPS with the new certificate ------------
mkdir -p "$tmp/curl"
printf 'cacert = "%s"\nresolve = "%s:443:%s"\n' "$tmp/ca.pem" "$HUB_NAME" "$HUB_ADDR" >"$tmp/curl/.curlrc"
export CURL_HOME="$tmp/curl"
E2E_HUB_NS=hub
E2E_HUB_URL="https://$HUB_NAME"
hub_sign_in || fail "sign-in failed"
NETWORK_ID="$(hub_create_network office 10.77.0.0)" || fail "creating the network failed"
declare -A KEY BYTE
while IFS='|' read -r _ byte name port pub relay _; do
  byte="$(echo $byte)" name="$(echo $name)" port="$(echo $port)" pub="$(echo $pub)" relay="$(echo $relay)"
  case "$byte" in '' | *[!0-9]*) continue ;; esac  # the header and the rule
  [ "$relay" = yes ] && relay=1 || relay=0
  [ "$name" != relay ] || [ "$pub" = "$RELAY_ADDR" ] ||
    fail "the README's relay has the public IP $pub; this test's relay host is $RELAY_ADDR"
  hub_create_peer "$NETWORK_ID" "$byte" "$name" "$pub" "$port" "$relay" || fail "creating $name failed"
  KEY[$name]="$(hub_api_key "$NETWORK_ID" "$byte")" || fail "no API key for $name"
  BYTE[$name]=$byte
done < <(readme_block peers)
[ "${#KEY[@]}" = 3 ] || fail "the README's table has ${#KEY[@]} peers, not 3"

# --- 3. the nodes, each with its own key ---------------------------------------------------------
for host in relay alice bob; do
  [ -n "${KEY[$host]:-}" ] || fail "the README has no peer $host"
  run_block "$host" node "s|$EXAMPLE_KEY|${KEY[$host]}|"
done
for host in relay alice bob; do
  wait_for 30 node_logged "$host" "Initialization successful" || fail "$host did not register"
  [ -f "${NODE_HOME[$host]}/.zarn/office/config.json" ] || fail "$host keeps its state elsewhere"
done
for host in relay alice bob; do
  envf="$(host_dir "$host")/etc/zarn/office.env"
  [ "$(stat -c '%a %U' "$envf")" = "600 root" ] || fail "$envf is $(stat -c '%a %U' "$envf")"
  # The key is in the environment only, never in the process list.
  if tr '\0' ' ' <"/proc/${NODE_PID[$host]}/cmdline" | grep -qF "${KEY[$host]}"; then
    fail "the API key of $host is on its command line"
  fi
done
# The programs run with what the units give them, no more.
caps_of() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
for host in relay alice bob; do
  [ "$(caps_of "${NODE_PID[$host]}" CapEff)" = 0000000000001400 ] ||
    fail "the node on $host has the capabilities $(caps_of "${NODE_PID[$host]}" CapEff), not CAP_NET_ADMIN and CAP_NET_BIND_SERVICE alone"
done
[ "$(caps_of "$E2E_HUB_PID" CapEff)" = 0000000000000400 ] ||
  fail "the hub has the capabilities $(caps_of "$E2E_HUB_PID" CapEff), not CAP_NET_BIND_SERVICE alone"

# --- 4. the check block on alice, then pings between all three -----------------------------------
tun() { printf '10.77.0.%s' "${BYTE[$1]}"; }
wait_for 150 ping_ok alice "$(tun bob)" || fail "no ping from alice to bob"
# The status file follows the links within a second.
status_up() {
  e2e_in alice env HOME="$(host_dir alice)/root" "$root/usr/bin/zarn" -status -name office |
    grep -Eq "^${BYTE[$1]} +$1 +[a-z]+ +up "
}
wait_for 5 status_up bob || fail "alice's status file does not show bob up"
run_block alice check >"$tmp/check.out" 2>&1
cat "$tmp/check.out" >&2
for peer in relay bob; do
  grep -Eq "^${BYTE[$peer]} +$peer +[a-z]+ +up +(direct|relayed)" "$tmp/check.out" ||
    fail "zarn -status on alice does not show $peer up"
done
grep -q "node running" "$tmp/check.out" || fail "zarn -status on alice does not see the node run"
grep -q ' 0% packet loss' "$tmp/check.out" || fail "the README's ping lost packets"
for pair in "relay alice" "relay bob" "alice relay" "bob relay" "bob alice"; do
  set -- $pair
  wait_for 30 ping_ok "$1" "$(tun "$2")" || fail "no ping from $1 to $2"
  e2e_log "$1 -> $2: $(e2e_ping "$1" "$(tun "$2")" 3)"
done
for host in relay alice bob; do
  node_alive "$host" || fail "the node on $host died"
done

# --- troubleshooting: the lines the README names ------------------------------------------------
# node_once <ns> <home> <setpriv options...> -- <environment...>: runs a node that is expected to
# stop, with the hosts file and the authority's root; prints its output, returns its status.
# ONCE_NAME is the network name (default office).
node_once() {
  local ns="$1" home="$2" opts=() envs=()
  shift 2
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  envs=("$@")
  # shellcheck disable=SC2016
  timeout 30 ip netns exec "$E2E_ID-$ns" env HOME="$home" "${envs[@]}" sh -c \
    'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt &&
     shift && exec "$@"' "$tmp/hosts" "$tmp/ca.pem" setpriv "${opts[@]}" --no-new-privs \
    "$root/usr/bin/zarn" -name "${ONCE_NAME:-office}" -hub-address "https://$HUB_NAME/" 2>&1 \
    </dev/null
}
# A wrong API key: the hub refuses the registration. The node takes its interface before it
# registers, so it runs under a name that alice's running node does not hold.
mkdir -p "$tmp/wrong-key"
status=0
out="$(ONCE_NAME=wrongkey node_once alice "$tmp/wrong-key" -- \
  ZARN_API_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA)" || status=$?
[ "$status" = 1 ] || fail "a node with a wrong key ended with status $status: $out"
grep -q '^Failed to parse configuration: ' <<<"$out" && grep -qx 'Not authorized' <<<"$out" ||
  fail "a node with a wrong key said: $out"
# No right to create the TUN interface: a user without CAP_NET_ADMIN, with alice's state, in a
# namespace of its own.
e2e_netns unpriv
mkdir -p "$tmp/unpriv"
cp -a "$(host_dir alice)/root/.zarn" "$tmp/unpriv/"
chmod 0711 "$tmp"
chown -R "$HUB_UID:$HUB_UID" "$tmp/unpriv"
status=0
out="$(node_once unpriv "$tmp/unpriv" --reuid="$HUB_UID" --regid="$HUB_UID" --clear-groups \
  --inh-caps=-all --bounding-set=-all -- ZARN_API_KEY="${KEY[alice]}")" || status=$?
[ "$status" = 1 ] || fail "a node without CAP_NET_ADMIN ended with status $status: $out"
# Where /dev/net/tun is root's alone (mode 0600 instead of 0666), the open itself is refused.
grep -qxE 'Failed to open interface: failed to (set TUN device settings: operation not permitted|open TUN device: permission denied)' \
  <<<"$out" || fail "a node without CAP_NET_ADMIN said: $out"
echo "PASS"
