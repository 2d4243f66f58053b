#!/usr/bin/env bash
# The hub on "hub.test:https" gets its certificate from a local ACME authority through the
# TLS-ALPN-01 challenge on its own port 443, serves HTTP/1.1 and HTTP/2 with it, refuses other
# server names, keeps it across a restart and renews it before it expires. Everything runs in
# one network namespace of its own, on its loopback:
#
#   netns hubacme-<pid>, lo: 127.0.0.1 and ::1
#     pebble               127.0.0.1:14000 ACME API, 127.0.0.1:15000 management (roots)
#     pebble-challtestsrv  127.0.0.1:8053 DNS for pebble's validator: every name is the loopback
#     hub                  [::]:443, IPv6 and IPv4, -listen hub.test:https
#
# Certificates are valid for 120 s, so the hub renews one within about 80 s.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin hub_acme -e

hub_bin="$E2E_HUB_BIN"
tmp="$E2E_TMP"
ns="hubacme-$$"
pids=()
hub_pid=""

# cleanup <exit status>: runs first in e2e_cleanup, which then removes $tmp.
cleanup() {
  local status=$1
  for pid in ${hub_pid:+"$hub_pid"} "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in ${hub_pid:+"$hub_pid"} "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # Whatever still runs in the namespace is ours too: deleting the namespace would not end it.
  local left
  left="$(ip netns pids "$ns" 2>/dev/null)"
  if [ -n "$left" ]; then
    kill $left 2>/dev/null
    sleep 0.5
    kill -9 $left 2>/dev/null
  fi
  ip netns del "$ns" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    for f in hub.log pebble.log dns.log; do
      [ -f "$tmp/$f" ] && { echo "--- $f (last lines)"; tail -n 40 "$tmp/$f"; }
    done
  fi
}
E2E_ON_EXIT=cleanup

# n runs a command in the namespace and echoes it first.
n() {
  echo "+ [$ns] $*" >&2
  ip netns exec "$ns" "$@"
}

# n_bg is n for a server started with "&": the background shell becomes the command, so $! is
# the server's own PID and the clean-up's kill reaches it.
n_bg() {
  echo "+ [$ns] $*" >&2
  exec ip netns exec "$ns" "$@"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for PATTERN FILE SECONDS waits until FILE has a line matching PATTERN (grep -E).
wait_for() {
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    grep -Eq -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "no line matching '$1' in $(basename "$2") after $3 s"
}

# count PATTERN FILE is the number of lines of FILE matching PATTERN.
count() { grep -Ec -- "$1" "$2" || true; }

# serial prints the serial of the certificate that the hub presents for NAME (default hub.test).
serial() {
  n openssl s_client -connect 127.0.0.1:443 -servername "${1:-hub.test}" -alpn http/1.1 \
    </dev/null 2>/dev/null | openssl x509 -noout -serial
}

# The machine exports CA bundle variables of its own; every client here gets its own.
cd "$tmp"
mkdir -p empty-certs cache home db
export SSL_CERT_FILE="$tmp/api-ca.pem" SSL_CERT_DIR="$tmp/empty-certs"
export CURL_CA_BUNDLE="$tmp/api-ca.pem" REQUESTS_CA_BUNDLE="$tmp/api-ca.pem"
export XDG_CACHE_HOME="$tmp/cache" HOME="$tmp/home"

# The CA and certificate of pebble's own HTTPS API.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=pebble API test CA" -keyout api-ca.key -out api-ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout api.key -out api.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >api.ext
openssl x509 -req -in api.csr -CA api-ca.pem -CAkey api-ca.key -CAcreateserial -days 30 \
  -extfile api.ext -out api.pem 2>/dev/null
cat >pebble-config.json <<'EOF'
{
  "pebble": {
    "listenAddress": "127.0.0.1:14000",
    "managementListenAddress": "127.0.0.1:15000",
    "certificate": "api.pem",
    "privateKey": "api.key",
    "httpPort": 5002,
    "tlsPort": 443,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false,
    "certificateValidityPeriod": 120
  }
}
EOF

ip netns add "$ns"
n ip link set lo up
# With IPv6 on the loopback the validator reaches the hub over ::1 (it tries the AAAA record
# first), which shows that the dual-stack socket takes IPv6; the page checks below use IPv4.
dns_v6="::1"
if ! ip -n "$ns" -6 addr show dev lo | grep -q '::1'; then dns_v6=""; fi

n_bg pebble-challtestsrv -dns01 127.0.0.1:8053 -defaultIPv4 127.0.0.1 -defaultIPv6 "$dns_v6" \
  -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055 \
  >dns.log 2>&1 </dev/null &
pids+=($!)
n_bg env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 \
  pebble -config pebble-config.json -dnsserver 127.0.0.1:8053 -strict=false \
  >pebble.log 2>&1 </dev/null &
pids+=($!)
for i in $(seq 50); do
  ip netns exec "$ns" curl -sf --cacert api-ca.pem https://localhost:14000/dir >/dev/null && break
  [ "$i" = 50 ] && fail "pebble does not answer"
  sleep 0.2
done

# start_hub starts the hub in the namespace; with "no-services" it runs without a services
# database (/etc/services hidden in its own mount namespace, which ip netns exec gives it), as
# on a minimal host: port 443 must not depend on resolving "https".
start_hub() {
  local hide=""
  [ "${1:-}" = no-services ] && hide='mount --bind /dev/null /etc/services && '
  echo "+ [$ns] hub -root-dir db -listen hub.test:https ... ${1:-}" >&2
  ip netns exec "$ns" sh -c "${hide}exec \"\$0\" \"\$@\"" "$hub_bin" -root-dir db \
    -listen hub.test:https -acme-directory https://localhost:14000/dir -acme-ca api-ca.pem \
    >>hub.log 2>&1 </dev/null &
  hub_pid=$!
}
stop_hub() {
  kill "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
  hub_pid=""
}

# The hub obtains a certificate for hub.test through TLS-ALPN-01.
start_hub
wait_for "acme: certificate for hub.test obtained" hub.log 60
# pebble's log does not name the challenge type. No HTTP-01 answer can be had (nothing listens
# on its port 5002) and the DNS mock holds no TXT record, so the authorization that pebble
# validated went through TLS-ALPN-01 on the hub's port 443.
grep -Eq "authz .* set VALID by completed challenge" pebble.log ||
  fail "pebble validated no authorization"
if n ss -Hltn | grep -Eq ':(5002|80)\b'; then fail "something answers HTTP-01"; fi
n curl -sS --cacert api-ca.pem https://localhost:15000/roots/0 -o pebble-root.pem
first_serial="$(serial)"
echo "certificate: $first_serial"
orders="$(count "POST /order-plz" pebble.log)"
issued="$(count "Issued certificate serial" pebble.log)"
[ "$orders" -ge 1 ] || fail "pebble shows no order"

# HTTP/1.1 and HTTP/2 clients that trust only pebble's root get the sign-in page.
get() {  # get <curl http option> <path>
  n curl -sS -L --fail --cacert pebble-root.pem --resolve hub.test:443:127.0.0.1 \
    -w '\n%{http_version}\n' "$1" "https://hub.test$2"
}
page="$(get --http1.1 /)"
grep -q "<h2>Sign In</h2>" <<<"$page" || fail "no sign-in page over HTTP/1.1"
[ "$(tail -n 1 <<<"$page")" = "1.1" ] || fail "HTTP/1.1 was not used"
page="$(get --http2 /)"
grep -q "<h2>Sign In</h2>" <<<"$page" || fail "no sign-in page over HTTP/2"
[ "$(tail -n 1 <<<"$page")" = "2" ] || fail "HTTP/2 was not used"
# Answers over HTTPS keep the browser on HTTPS, over either protocol.
for proto in --http1.1 --http2; do
  n curl -sS --fail --cacert pebble-root.pem --resolve hub.test:443:127.0.0.1 -o /dev/null \
    -D - "$proto" https://hub.test/sign-in/ | tr -d '\r' |
    grep -qix 'strict-transport-security: max-age=31536000' || fail "no HSTS header ($proto)"
done
grep -Eq '"GET /sign-in/ HTTP/1\.1" 200 ' hub.log || fail "no HTTP/1.1 request line in the log"
grep -Eq '"GET /sign-in/ HTTP/2\.0" 200 ' hub.log || fail "no HTTP/2.0 request line in the log"
if [ -n "$dns_v6" ]; then
  n curl -sS --fail --cacert pebble-root.pem --resolve "hub.test:443:[::1]" -o /dev/null \
    https://hub.test/sign-in/ || fail "no answer over IPv6"
fi

# A handshake for another server name is refused.
if out="$(n openssl s_client -connect 127.0.0.1:443 -servername other.test </dev/null 2>&1)"; then
  grep -q "BEGIN CERTIFICATE\|Server certificate" <<<"$out" && fail "other.test got a certificate"
fi
grep -q "unrecognized name" <<<"$out" || fail "other.test was not refused as unrecognized: $out"

# Random bytes on port 443 end only their own connection.
n bash -c 'head -c 8192 /dev/urandom > /dev/tcp/127.0.0.1/443' || true
get --http2 /sign-in/ | grep -q "<h2>Sign In</h2>" || fail "no page after the garbage handshake"
kill -0 "$hub_pid" || fail "the hub died"

# A restart uses the cached certificate: no new order, the same serial.
stop_hub
start_hub no-services
for i in $(seq 50); do
  [ "$(serial 2>/dev/null)" = "$first_serial" ] && break
  [ "$i" = 50 ] && fail "the restarted hub does not present the cached certificate"
  sleep 0.2
done
get --http1.1 /sign-in/ | grep -q "<h2>Sign In</h2>" || fail "no page after the restart"
[ "$(count "POST /order-plz" pebble.log)" = "$orders" ] || fail "the restart ordered anew"
[ "$(count "Issued certificate serial" pebble.log)" = "$issued" ] || fail "a new certificate"

# A keep-alive connection opened now is still good after the renewal.
mkfifo ka.in
n_bg openssl s_client -quiet -connect 127.0.0.1:443 -servername hub.test -alpn http/1.1 \
  -CAfile pebble-root.pem <ka.in >ka.out 2>ka.err &
ka_pid=$!
pids+=("$ka_pid")
exec 7>ka.in
printf 'GET /sign-in/ HTTP/1.1\r\nHost: hub.test\r\n\r\n' >&7
wait_for "^HTTP/1.1 200" ka.out 10

# The certificate is renewed before it expires (a third of its 120 s lifetime ahead).
wait_for "acme: certificate for hub.test renewed" hub.log 110
second_serial="$(serial)"
echo "renewed: $second_serial"
[ "$second_serial" != "$first_serial" ] || fail "the renewed certificate has the old serial"
[ "$(count "POST /order-plz" pebble.log)" -gt "$orders" ] || fail "the renewal made no order"

printf 'GET /sign-in/ HTTP/1.1\r\nHost: hub.test\r\nConnection: close\r\n\r\n' >&7
exec 7>&-
wait "$ka_pid" || true
[ "$(count "^HTTP/1.1 200" ka.out)" = 2 ] || fail "the open connection did not survive the renewal"
# Both requests came over the one connection: the same client port in the log.
ports="$(grep -E '"GET /sign-in/ HTTP/1\.1" 200 ' hub.log | tail -n 2 | cut -d' ' -f1 | sort -u)"
[ "$(wc -l <<<"$ports")" = 1 ] || fail "the two requests came over different connections: $ports"
get --http2 /sign-in/ | grep -q "<h2>Sign In</h2>" || fail "no page with the renewed certificate"

echo "PASS"
