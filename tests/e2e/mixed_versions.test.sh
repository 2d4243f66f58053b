#!/usr/bin/env bash
# Nodes of an earlier build and of this one in one network: they must link in both roles, direct
# and relayed, with either build as the relay. Skipped (status 77) unless ZARN_OLD_BUILD_DIR
# names the earlier build (scripts/build-old-zarn makes one). The hub is this build's.
#
#   x 10.91.1.2 (byte 2) ---- 10.91.1.1 r (byte 1, public, relay; hub :8080) 10.91.2.1 ---- 10.91.2.2 y (byte 3)
#
# r does not forward, so x and y reach each other only through the tunnel's relay (y reaches r's
# public address 10.91.1.1 through r). r is the server of its direct links to x and y (it alone has a
# public address); x, the lower byte, is the server of the relayed link x <-> y. Two rounds
# swap the builds: r and y old with x new, then r and y new with x old, so each build plays
# direct client, direct server, relayed server, relayed client and relay. Needs root;
# ZARN_BUILD_DIR is the release build.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"

old="${ZARN_OLD_BUILD_DIR:-}"
if [ -z "$old" ]; then
  echo "mixed_versions: skipped (set ZARN_OLD_BUILD_DIR to an earlier build; see scripts/build-old-zarn)"
  exit 77
fi
[ "$(id -u)" = 0 ] || { echo "mixed_versions: needs root" >&2; exit 1; }
build="${ZARN_BUILD_DIR:?ZARN_BUILD_DIR must name the build directory}"
OLD_ZARN="$old/cmd/zarn/zarn"
[ -x "$OLD_ZARN" ] || { echo "mixed_versions: missing $OLD_ZARN" >&2; exit 1; }
e2e_find_bins "$build" || exit 1
NEW_ZARN="$E2E_ZARN_BIN"
e2e_init "${ZARN_TEST_TMPDIR:-/tmp}"
source "$here/fault_lib.sh"

# Each node runs the build named in NODE_BIN.
declare -A NODE_BIN
fault_start_node() {
  local name="$1" saved="$E2E_HUB_URL" savedBin="$E2E_ZARN_BIN"
  E2E_HUB_URL="${NODE_HUB[$name]:-$E2E_HUB_URL}"
  E2E_ZARN_BIN="${NODE_BIN[$name]}"
  e2e_start_node "$name" "${NODE_NS[$name]:-$name}" "$FAULT_NET" "${NODE_KEY[$name]}"
  E2E_HUB_URL="$saved"
  E2E_ZARN_BIN="$savedBin"
}

setup() {
  e2e_netns r && e2e_netns x && e2e_netns y || return 1
  e2e_veth r rx 10.91.1.1/24 x xr 10.91.1.2/24 || return 1
  e2e_veth r ry 10.91.2.1/24 y yr 10.91.2.2/24 || return 1
  # Default routes through r, which forwards nothing: y reaches r's other address, x and y
  # never reach each other, and the multicast tasks find an interface.
  e2e_in x ip route add default via 10.91.1.1 && e2e_in y ip route add default via 10.91.2.1 || return 1
  e2e_start_hub r 0.0.0.0 8080 "$E2E_TMP/hub" || return 1
}

# round <network> <tunnel prefix> <build of r and y> <build of x>
round() {
  local net="$1" prefix="$2" ry_bin="$3" x_bin="$4"
  FAULT_NET="$net"
  FAULT_PREFIX="$prefix"
  local r="r-$net" x="x-$net" y="y-$net"
  NODE_NS=([$r]=r [$x]=x [$y]=y)
  NODE_IP=([$r]=1 [$x]=2 [$y]=3)
  NODE_HUB=([$r]=http://127.0.0.1:8080 [$x]=http://10.91.1.1:8080 [$y]=http://10.91.2.1:8080)
  NODE_BIN=([$r]="$ry_bin" [$y]="$ry_bin" [$x]="$x_bin")
  local nid
  nid="$(hub_create_network "$net" "$prefix.0")" || return 1
  hub_create_peer "$nid" 1 "$r" 10.91.1.1 4101 1 &&
    hub_create_peer "$nid" 2 "$x" "" 4102 0 &&
    hub_create_peer "$nid" 3 "$y" "" 4103 0 || return 1
  NODE_KEY[$r]="$(hub_api_key "$nid" 1)" && NODE_KEY[$x]="$(hub_api_key "$nid" 2)" &&
    NODE_KEY[$y]="$(hub_api_key "$nid" 3)" || return 1
  fault_start_registered "$r" "$x" "$y" || return 1

  local pair a b
  for pair in "$x $r" "$r $x" "$y $r" "$r $y" "$x $y" "$y $x"; do
    read -r a b <<<"$pair"
    wait_for 40 ping_ok "${NODE_NS[$a]}" "$(fault_tun_ip "$b")" ||
      { e2e_fail "$net: no ping $a -> $b"; return 1; }
  done
  # The paths and roles the round is about, as the nodes log them.
  slot_of "$r" "$x" 'SERVER \| DIRECT  \| UP   \| ' && slot_of "$x" "$r" 'CLIENT \| DIRECT  \| UP   \| ' ||
    { e2e_fail "$net: r <-> x is not a direct link served by r"; return 1; }
  slot_of "$x" "$y" 'SERVER \| RELAYED \| UP   \| ' && slot_of "$y" "$x" 'CLIENT \| RELAYED \| UP   \| ' ||
    { e2e_fail "$net: x <-> y is not a relayed link served by x"; return 1; }
  local n=0 p
  for p in "$r" "$x" "$y"; do
    n=$((n + $(count_logged "$p" 'as duplicate: |Failed to decrypt|Failed to parse')))
  done
  e2e_log "  $net: r and y run $ry_bin, x runs $x_bin: all pings pass; refused datagrams logged: $n"
  [ "$n" = 0 ] || { e2e_fail "$net: datagrams were refused between the builds"; return 1; }
  for p in "$r" "$x" "$y"; do e2e_stop_node "$p"; done
}

old_relay_new_x() { round mxa 10.92.0 "$OLD_ZARN" "$NEW_ZARN"; }
new_relay_old_x() { round mxb 10.93.0 "$NEW_ZARN" "$OLD_ZARN"; }

e2e_scenario setup setup || { echo "mixed_versions: set-up failed"; exit 1; }
e2e_scenario old_relay_new_x old_relay_new_x
e2e_scenario new_relay_old_x new_relay_old_x
echo "mixed_versions: $failures failed"
[ "$failures" = 0 ]
