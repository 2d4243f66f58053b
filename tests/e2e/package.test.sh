#!/usr/bin/env bash
# The Debian package: cpack builds zarn_<version>_<arch>.deb from the build tree; its name,
# control fields, dependencies and file list are checked; it is installed into a fresh staging
# root with a dpkg database of its own (dpkg --root, maintainer scripts run outside a chroot with
# DPKG_ROOT set, since the staging root has no shell), never into this machine's; both installed
# programs answer -h; systemd-analyze verifies the installed units; the man pages render without
# a warning and name every option the programs know; the maintainer scripts reload systemd on a
# running systemd (a private /run in a mount namespace of their own) and never enable or start a
# unit; removing and purging the package leave nothing of it behind.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin package -e

tmp="$E2E_TMP"

problems=0
check() {  # check <description> <cmd...>: runs the command, counts a failure
  local what="$1"
  shift
  if ! "$@"; then
    e2e_log "FAIL: $what"
    problems=$((problems + 1))
  fi
}
fail_now() { e2e_log "FAIL: $*"; exit 1; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$E2E_BUILD/CMakeCache.txt")"
[ -n "$version" ] || fail_now "no project version in $E2E_BUILD/CMakeCache.txt"
arch="$(dpkg --print-architecture)"
deb_name="zarn_${version}_${arch}.deb"

# --- build ---------------------------------------------------------------------------------------
e2e_log "== cpack -G DEB"
(cd "$E2E_BUILD" && cpack -G DEB -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail_now "cpack failed"; }
debs=("$tmp/pkg"/*.deb)
[ "${#debs[@]}" = 1 ] || fail_now "cpack made ${#debs[@]} packages: ${debs[*]}"
deb="${debs[0]}"
check "package file name is $deb_name, not $(basename "$deb")" [ "$(basename "$deb")" = "$deb_name" ]

# --- control fields ------------------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
check "Package" [ "$(field Package)" = zarn ]
check "Version" [ "$(field Version)" = "$version" ]
check "Architecture" [ "$(field Architecture)" = "$arch" ]
check "Section" [ "$(field Section)" = net ]
check "Maintainer" [ -n "$(field Maintainer)" ]
description="$(field Description)"
check "Description has a synopsis" grep -q 'VPN' <<<"$(head -n 1 <<<"$description")"
check "Description's body does not repeat the synopsis" \
  [ "$(sed -n '2s/^ //p' <<<"$description")" != "$(head -n 1 <<<"$description")" ]
check "Description's body keeps its semicolons" grep -q ';' <<<"$description"
check "Recommends ca-certificates" grep -qw ca-certificates <<<"$(field Recommends)"
depends="$(field Depends)"
e2e_log "Depends: $depends"
# The libraries the programs link, as dpkg-shlibdeps names their packages.
for lib in libc6 libstdc++6 libssl3 libsodium23 libsqlite3-0 libcurl4 libnghttp2-14 libidn2-0 libcrypt1; do
  check "Depends names $lib" grep -qxF "$lib" < <(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
done
# Maintainer scripts: shell scripts, executable.
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$tmp/control.list"
for script in postinst prerm postrm; do
  check "control has $script, mode 0755" grep -Eq "^-rwxr-xr-x .* \./$script$" "$tmp/control.list"
done

# --- file list -----------------------------------------------------------------------------------
dpkg-deb --contents "$deb" >"$tmp/contents.list"
files="$(awk '{ print $NF }' "$tmp/contents.list" | sed 's|^\./|/|' | grep -v '/$' | sort)"
expected="/lib/systemd/system/zarn-hub.service
/lib/systemd/system/zarn@.service
/usr/bin/hub
/usr/bin/zarn
/usr/share/doc/zarn/copyright
/usr/share/doc/zarn/examples/hub.env
/usr/share/doc/zarn/examples/office.env
/usr/share/man/man1/hub.1.gz
/usr/share/man/man8/zarn.8.gz"
if [ "$files" != "$expected" ]; then
  e2e_log "files in the package:"
  e2e_log "$files"
  e2e_log "differences (< package, > expected):"
  diff <(printf '%s\n' "$files") <(printf '%s\n' "$expected") >&2 || true
  check "the package holds exactly the expected files" false
fi
for prog in hub zarn; do
  check "/usr/bin/$prog is root's, mode 0755" \
    grep -Eq "^-rwxr-xr-x root/root .* \./usr/bin/$prog$" "$tmp/contents.list"
done

# --- install into a staging root -----------------------------------------------------------------
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# A systemctl that only records how it was called, first on PATH.
mkdir -p "$tmp/fakebin"
cat >"$tmp/fakebin/systemctl" <<FAKE
#!/bin/sh
echo "\$*" >>"$tmp/systemctl.calls"
FAKE
chmod +x "$tmp/fakebin/systemctl"
host_status_before="$(md5sum /var/lib/dpkg/status)"
pkg_dpkg() {
  PATH="$tmp/fakebin:$PATH" dpkg --root="$root" --log="$tmp/dpkg.log" --force-script-chrootless \
    --force-depends --force-not-root "$@"
}
e2e_log "== dpkg --root=$root -i $deb_name"
pkg_dpkg -i "$deb" >"$tmp/dpkg-install.log" 2>&1 ||
  { cat "$tmp/dpkg-install.log" >&2; fail_now "dpkg -i into the staging root failed"; }
check "this machine's dpkg database is untouched" [ "$(md5sum /var/lib/dpkg/status)" = "$host_status_before" ]
check "zarn is installed in the staging root" \
  grep -q 'install ok installed' <<<"$(dpkg --root="$root" -s zarn 2>/dev/null)"
check "the maintainer scripts called no systemctl with DPKG_ROOT set" [ ! -e "$tmp/systemctl.calls" ]
installed="$(dpkg --root="$root" -L zarn | while read -r f; do [ -f "$root$f" ] && echo "$f"; done | sort)"
check "dpkg -L lists the package's files" [ "$installed" = "$expected" ]
check "the unit names the installed hub" grep -q '^ExecStart=/usr/bin/hub ' "$root/lib/systemd/system/zarn-hub.service"
check "the unit names the installed node" \
  grep -q '^ExecStart=/usr/bin/zarn -name %i -hub-address ${ZARN_HUB_ADDRESS}$' "$root/lib/systemd/system/zarn@.service"
check "the node's unit keeps the API key off the command line" \
  sh -c "! grep '^ExecStart' '$root/lib/systemd/system/zarn@.service' | grep -q -- '-api-key'"
for prog in hub zarn; do
  check "$prog is stripped" sh -c "! readelf -S '$root/usr/bin/$prog' | grep -q '\.debug_info'"
done
check "nothing is enabled" [ ! -e "$root/etc/systemd/system/multi-user.target.wants" ]
check "no live environment file in /etc" [ ! -e "$root/etc/zarn" ]

# --- the installed programs ----------------------------------------------------------------------
# prog | arguments | exit status | text the output must hold
cases=(
  "hub|-h|0|Usage of"
  "hub|-h|0|-root-dir string"
  "hub|-h|0|-acme-directory string"
  "hub||1|[REQUIRED] Listen address."
  "hub|-no-such-flag|2|flag provided but not defined: -no-such-flag"
  "zarn|-h|0|Usage of"
  "zarn|-h|0|-hub-address string"
  "zarn|-h|0|-api-key-file string"
  "zarn|-h|0|-status"
  "zarn||1|[REQUIRED] The network name."
  "zarn|-no-such-flag|2|flag provided but not defined: -no-such-flag"
)
for c in "${cases[@]}"; do
  IFS='|' read -r prog args want text <<<"$c"
  # The node runs only in a network namespace of its own, even for its usage.
  status=0
  # shellcheck disable=SC2086
  out="$(unshare --net "$root/usr/bin/$prog" $args 2>&1 </dev/null)" || status=$?
  check "$prog $args: exit status $status, want $want" [ "$status" = "$want" ]
  check "$prog $args: output holds '$text'" grep -qF -- "$text" <<<"$out"
done

# --- units ---------------------------------------------------------------------------------------
e2e_log "== systemd-analyze verify"
units="$root/lib/systemd/system"
# systemd-analyze runs offline (--root), where systemd need not be PID 1. It checks the syntax and
# the option names and values, the units' dependencies and that the programs of Exec lines exist,
# so it gets a root of its own: the system's units and /usr/bin/install (ExecStartPre) beside the
# installed package. The template is verified as an instance. The man pages are checked below.
vroot="$tmp/verify-root"
mkdir -p "$vroot/lib/systemd" "$vroot/usr"
cp -a /lib/systemd/system "$vroot/lib/systemd/"
cp -a "$root/lib/systemd/system/." "$vroot/lib/systemd/system/"
cp -a "$root/usr/bin" "$vroot/usr/"
cp -a /usr/bin/install "$vroot/usr/bin/"
verify() {
  local out
  out="$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --root="$vroot" \
    "$vroot/lib/systemd/system/$1" 2>&1)" || {
    e2e_log "$out"
    return 1
  }
  if [ -n "$out" ]; then
    e2e_log "systemd-analyze verify $*:"
    e2e_log "$out"
    return 1
  fi
}
check "systemd-analyze verify zarn-hub.service" verify zarn-hub.service
check "systemd-analyze verify zarn@office.service" verify zarn@office.service
# Hardening that the programs rely on not being there, and what they need.
hub_unit="$units/zarn-hub.service"
node_unit="$units/zarn@.service"
for line in 'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'StateDirectory=zarn-hub' \
  'Environment=XDG_CACHE_HOME=%C/zarn-hub' 'DynamicUser=yes' 'EnvironmentFile=/etc/zarn/hub.env'; do
  check "hub unit has $line" grep -qxF "$line" "$hub_unit"
done
check "hub unit has no PrivateUsers (its capability would not reach port 443)" \
  sh -c "! grep -q '^PrivateUsers=yes' '$hub_unit'"
for line in 'EnvironmentFile=/etc/zarn/%i.env' 'DeviceAllow=/dev/net/tun rw' 'Environment=HOME=/root' \
  'Restart=on-failure'; do
  check "node unit has $line" grep -qxF "$line" "$node_unit"
done
check "node unit keeps CAP_NET_ADMIN" grep -q '^CapabilityBoundingSet=.*CAP_NET_ADMIN' "$node_unit"
check "node unit keeps /dev/net/tun" sh -c "! grep -q '^PrivateDevices=yes' '$node_unit'"

# --- man pages -----------------------------------------------------------------------------------
e2e_log "== man pages"
for page in man1/hub.1 man8/zarn.8; do
  gz="$root/usr/share/man/$page.gz"
  prog="$(basename "$page" | cut -d. -f1)"
  out="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$gz" 2>&1 >"$tmp/$prog.txt")"
  check "man -l $page: no warnings: $out" [ -z "$out" ]
  out="$(zcat "$gz" | groff -man -ww -z 2>&1)"
  check "groff -man -ww -z $page: no warnings: $out" [ -z "$out" ]
  for s in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
    check "$page has the section $s" grep -qx "$s" "$tmp/$prog.txt"
  done
  # Every option of the program's usage is described, with its default where it has one.
  usage="$(unshare --net "$root/usr/bin/$prog" -h 2>&1 || true)"
  while read -r flag; do
    check "$page describes $flag" grep -Eq "^ +$flag( |,|$)" "$tmp/$prog.txt"
  done < <(sed -n 's/^  \(-[a-z-]*\).*/\1/p' <<<"$usage")
  while read -r def; do
    check "$page names the default $def" grep -qF -- "$def" "$tmp/$prog.txt"
  done < <(sed -n 's/.*(default \(.*\))$/\1/p' <<<"$usage" | sed 's/^"\(.*\)"$/\1/')
done

# --- maintainer scripts on a running systemd -----------------------------------------------------
e2e_log "== maintainer scripts"
info="$root/var/lib/dpkg/info"
# script | arguments | DPKG_ROOT | the systemctl calls expected (";" between them)
script_cases=(
  "postinst|configure||daemon-reload"
  "postinst|configure $version||daemon-reload"
  "postinst|configure|$root|"
  "prerm|remove||stop zarn-hub.service zarn@*.service"
  "prerm|upgrade $version||"
  "postrm|remove||daemon-reload"
  "postrm|purge||daemon-reload"
  "postrm|upgrade $version||"
  "postrm|purge|$root|"
)
for c in "${script_cases[@]}"; do
  IFS='|' read -r script args dpkg_root want <<<"$c"
  rm -f "$tmp/systemctl.calls"
  # A private /run that says systemd runs; nothing of it is seen outside this mount namespace.
  # shellcheck disable=SC2016
  status=0
  unshare --mount --propagation private env PATH="$tmp/fakebin:$PATH" DPKG_ROOT="$dpkg_root" \
    sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh \
    "$info/zarn.$script" $args || status=$?
  got=""
  [ -f "$tmp/systemctl.calls" ] && got="$(tr '\n' ';' <"$tmp/systemctl.calls" | sed 's/;$//')"
  check "$script $args (DPKG_ROOT=$dpkg_root): exit status $status" [ "$status" = 0 ]
  check "$script $args (DPKG_ROOT=$dpkg_root): systemctl calls '$got', want '$want'" [ "$got" = "$want" ]
done
check "no maintainer script enables or starts a unit" \
  sh -c "! grep -Eq 'systemctl .*(enable|start|restart)' '$info'/zarn.p*"

# --- remove and purge ----------------------------------------------------------------------------
pkg_dpkg -r zarn >"$tmp/dpkg-remove.log" 2>&1 || { cat "$tmp/dpkg-remove.log" >&2; fail_now "dpkg -r failed"; }
for f in $expected; do
  check "removed: $f" [ ! -e "$root$f" ]
done
pkg_dpkg --purge zarn >"$tmp/dpkg-purge.log" 2>&1 || { cat "$tmp/dpkg-purge.log" >&2; fail_now "dpkg --purge failed"; }
check "purged: no status entry" sh -c "! dpkg --root='$root' -s zarn >/dev/null 2>&1"
check "this machine's dpkg database is still untouched" [ "$(md5sum /var/lib/dpkg/status)" = "$host_status_before" ]

if [ "$problems" -gt 0 ]; then
  e2e_log "$problems checks failed"
  exit 1
fi
echo "PASS"
