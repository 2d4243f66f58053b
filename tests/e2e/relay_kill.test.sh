#!/usr/bin/env bash
# The relay killed: in the relay lab of fault_lib.sh (two nodes x and y behind NATs that hole
# punching cannot beat, two relay-capable public peers r1 and r2), the relay x uses is killed
# with kill -9 (fault_relay_failover). Needs root; ZARN_BUILD_DIR is the release build.
source "$(dirname "${BASH_SOURCE[0]}")/fault_lib.sh"
e2e_begin relay_kill

FAULT_NET=rk
FAULT_PREFIX=10.86.0
NODE_IP=([r1]=1 [r2]=2 [x]=3 [y]=4)

setup() {
  fault_relay_lab || return 1
  slot_of y x 'RELAYED \| UP' || { e2e_fail "the link x <-> y is not relayed"; return 1; }
}

e2e_scenario setup setup || { echo "relay_kill: set-up failed"; exit 1; }
e2e_scenario kill fault_relay_failover
echo "relay_kill: $failures failed"
[ "$failures" = 0 ]
