#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<target>/ from hand-made vectors of the unit tests.
Run from anywhere: python3 fuzz/make_seeds.py. The files are committed; rerunning rewrites them."""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def addr_entry(ip=None, port=0):
    # 19 bytes: a flag, the address as 16 bytes (IPv4 mapped), the port little-endian.
    if ip is None:
        return bytes(19)
    if "." in ip:
        a = bytes(10) + b"\xff\xff" + bytes(int(x) for x in ip.split("."))
    else:
        import ipaddress
        a = ipaddress.IPv6Address(ip).packed
    return b"\x01" + a + struct.pack("<H", port)


def addrs8(*entries):
    out = b"".join(addr_entry(*e) for e in entries)
    return out + bytes(19 * (8 - len(entries)))


# ----- control: opened control payloads -----
init = b"\x02" + struct.pack("<Q", 7) + b"\x01" + struct.pack("<Q", 1)
syn = (b"\x01" + struct.pack("<Q", 9) + bytes(range(32)) + b"\x00" +
       addrs8(("198.51.100.2", 5002), ("2001:db8::1", 456)))
ack = b"\x03" + struct.pack("<Q", 9) + addr_entry("192.0.2.7", 4500) + addrs8(("10.0.0.1", 1))
probe = b"\x04" + struct.pack("<Q", 12345)
for name, d in [("init", init), ("syn", syn), ("ack", ack), ("probe", probe),
                ("init_short", init[:9]), ("unknown", b"\x05" + bytes(8)), ("empty", b"")]:
    write("control", name, d)

# ----- documents: selector byte, then the document -----
peer = ('{"PeerIP":1,"Version":1700000000123,"Name":"relay","PublicIP":"ywBxBw==","Port":51820,'
        '"Relay":true,"PubKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",'
        '"PubSignKey":"/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4="}')
peer2 = ('{"PeerIP":7,"Version":-2,"Name":"Ann\'s \\u003claptop\\u003e \\u0026 co","PublicIP":null,'
         '"Port":0,"Relay":false,"PubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",'
         '"PubSignKey":""}')
state = '{"Peers":[' + ",".join(["null"] * 7 + [peer2] + ["null"] * 248) + "]}"
args = '{"EncPubKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","PubSignKey":"+/8="}'
resp = '{"PeerIP":7,"Network":"CgECAA==","NetworkState":{"Peers":[null,' + peer + "]}}"
config = ('{"LocalPeerIP":3,"Network":"CgECAA==","PubKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",'
          '"PrivKey":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","PubSignKey":null,'
          '"PrivSignKey":""}')
for name, sel, doc in [("peer", 0, peer), ("peer_escapes", 0, peer2), ("state", 1, state),
                       ("state_short", 1, '{"Peers":[null,{"peerip":1}]}'), ("args", 2, args),
                       ("args_first", 3, args + ' {"x":1}'), ("resp", 4, resp),
                       ("config", 5, config), ("startup_count", 6, '{"Count":65535}'),
                       ("startup_count_case", 6, ' {"count":1,"Count":2} ')]:
    write("documents", name, bytes([sel]) + doc.encode())

# ----- ip: typed address fields -----
for i, t in enumerate(["", " \t\n", "  10.0.0.1 ", "0.0.0.0", "::ffff:10.0.0.1", "fe80::1%eth0",
                       "FE80::1", "010.0.0.1", "300.1.1.1", "1.2.3", "10.0.0.1%eth0", "fe80::1%",
                       "2001:db8::192.0.2.1", "::", "1::2:3:4:5:6:7"]):
    write("ip", f"ip{i:02d}", t)

# ----- presence: pick byte (peer, register, keys replaced, hold start/end), then the client
# address and the User-Agent, split by a NUL
for i, (pick, addr, agent) in enumerate([
        (0x00, b"198.51.100.2:4000", b"zarn/0.1.0"),
        (0x31, b"[2001:db8::1]:5000", b"zarn/0.2.0 (linux)"),
        (0x72, b"[::ffff:192.0.2.1]:443", b"curl/8.0"),
        (0xf3, b"not an address", b"zarn/\x01\xc3\xa9" + b"9" * 40)]):
    write("presence", f"presence{i:02d}", bytes([pick]) + addr + b"\0" + agent)

# ----- form: kind byte (1 POST, 2 multipart allowed), then content type, query, extra field
# name and body, as FuzzedDataProvider's random-length strings read them (a backslash ends
# one; "\\\\" is a backslash).
def fdp(*parts):
    return "".join(p.replace("\\", "\\\\") + "\\ " for p in parts[:-1]) + parts[-1]


write("form", "get_query", b"\x00" + fdp("", "NetworkID=7&PeerIP=3", "Port", "").encode())
write("form", "post_urlencoded",
      b"\x01" + fdp("application/x-www-form-urlencoded", "a=1", "Relay",
                    "Name=gw&Port=51820&Relay=on&PeerIP=%32&CSRF=x+y").encode())
mp = ("--XyZ\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\ngw\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Port\"\r\n\r\n-1\r\n--XyZ--\r\n")
write("form", "post_multipart",
      b"\x03" + fdp("multipart/form-data; boundary=XyZ", "", "Name", mp).encode())
write("form", "bad_escape", b"\x01" + fdp("application/x-www-form-urlencoded", "x=%g1", "x",
                                          "a=%zz").encode())

# ----- mux: method choice, query, path (FuzzedDataProvider reads the bool and the method index
# from the end of the input) -----
for i, (q, p) in enumerate([("", "/"), ("", "/sign-in"), ("NetworkID=7", "/admin/network/view"),
                            ("a=1", "/static/../sign-in/"), ("", "//admin//network/list/"),
                            ("", "/./x/."), ("", "/any/thing"), ("", "/exact/")]):
    write("mux", f"path{i}", fdp(q, p).encode() + b"\x00\x01")

# ----- hub_http: lend byte (see fuzz/hub_http_fuzz.cpp), then a raw HTTP/1.1 request; "@N"
# stands for the network the target makes -----
def req(lend, method, target, headers=(), body=""):
    h = "".join(f"{k}: {v}\r\n" for k, v in headers)
    if body:
        h += f"Content-Length: {len(body.encode())}\r\n"
    return bytes([lend]) + f"{method} {target} HTTP/1.1\r\nHost: hub\r\n{h}\r\n{body}".encode()


form = ("Content-Type", "application/x-www-form-urlencoded")
hub_seeds = [
    ("root", req(0, "GET", "/")),
    ("sign_in_page", req(0, "GET", "/sign-in/")),
    ("sign_in_post", req(19, "POST", "/sign-in/", [form], "Password=wrong")),
    ("sign_in_signed_out", req(17, "GET", "/sign-in/")),
    ("sign_out_signed_out", req(19, "POST", "/admin/sign-out/", [form], "")),
    ("network_list", req(1, "GET", "/admin/network/list/")),
    ("network_create", req(3, "POST", "/admin/network/create/", [form],
                           "Name=lab2&Network=10.9.8.0")),
    ("network_view", req(1, "GET", "/admin/network/view/?NetworkID=@N")),
    ("network_hosts", req(1, "GET", "/admin/network/hosts/?NetworkID=@N")),
    ("network_delete", req(3, "POST", "/admin/network/delete/?NetworkID=99", [form], "Name=x")),
    ("network_delete_page", req(1, "GET", "/admin/network/delete/?NetworkID=@N")),
    ("peer_create_page", req(1, "GET", "/admin/peer/create/?NetworkID=@N")),
    ("password_page", req(1, "GET", "/admin/password/edit/")),
    ("peer_create", req(3, "POST", "/admin/peer/create/", [form],
                        "NetworkID=@N&PeerIP=9&Name=web9&PublicIP=192.0.2.9&Port=5009&Relay=on")),
    ("peer_view", req(1, "GET", "/admin/peer/view/?NetworkID=@N&PeerIP=1")),
    ("peer_edit", req(3, "POST", "/admin/peer/edit/", [form],
                      "NetworkID=@N&PeerIP=1&Name=gw&PublicIP=fe80::1%25eth0&Port=0")),
    ("peer_delete", req(3, "POST", "/admin/peer/delete/", [form], "NetworkID=@N&PeerIP=77")),
    ("password", req(3, "POST", "/admin/password/edit/", [form],
                     "CurrentPassword=x&NewPassword=y&NewPassword2=z")),
    ("sign_out_get", req(1, "GET", "/admin/sign-out/")),
    ("fetch_state", req(4, "GET", "/peer/fetch-state/")),
    ("fetch_state_bad_key", req(0, "GET", "/peer/fetch-state/",
                                [("Authorization", "Basic OmJhZA==")])),
    ("peer_init", req(8, "POST", "/peer/init/", [("Content-Type", "application/json")],
                      args)),
    ("static", req(0, "GET", "/static/custom.css")),
    ("multipart", req(3, "POST", "/admin/network/create/",
                      [("Content-Type", "multipart/form-data; boundary=XyZ")], mp)),
    ("chunked", bytes([3]) + b"POST /admin/network/create/ HTTP/1.1\r\nHost: hub\r\n"
     b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"9\r\nName=lab3\r\n0\r\n\r\n"),
]
for name, d in hub_seeds:
    write("hub_http", name, d)

# ----- template: mode byte (even: pages, odd: template text) -----
write("template", "pages", b"\x00" + b"sid\\ csrf\\ \x01" + b"\x00" * 8 + b"lab<b>\\ \x04\n\x01\x02\x00")
for i, t in enumerate(['<p title="{{.A}}">{{.A}}</p>',
                       '<a href="{{.U}}">x</a><a href="/x?q={{.A}}">y</a>',
                       '{{range .L}}<li>{{.}}</li>{{else}}none{{end}}',
                       '{{with .R}}<title>{{.Name}}</title>{{end}}{{ipToString .B}}',
                       '{{define "t"}}<b>{{.X}}</b>{{end}}{{template "t" .R}}',
                       '{{block "b" .}}<i>{{.I}}</i>{{end}}{{- /* c */ -}}',
                       '<textarea>{{.A}}</textarea><img src="{{.U}}">']):
    write("template", f"text{i}", b"\x01" + t.encode())

# ----- receive: operations on a fresh node (see fuzz/receive_fuzz.cpp) -----
def op(kind, *fields):
    return bytes([kind]) + b"".join(fields)


write("receive", "raw", op(0, b"\x01\x01\x09\x05" + bytes(8) + b"junk" * 4))
write("receive", "announce", op(4, b"\x00\x01") + op(4, b"\x03\x01"))
write("receive", "mixed", op(3, bytes(76)) + op(5) + op(0, bytes(12)))

# ----- link_report: the reporter's byte, 32 bytes of which bytes have a peer row (bit b of byte
# b / 8), then the report's body (see fuzz/link_report_fuzz.cpp) -----
rows = bytearray(32)
for b in (1, 2, 3, 7, 200):
    rows[b // 8] |= 1 << (b % 8)
for i, body in enumerate([
        '{"links":[]}',
        '{"links":[{"ip":2,"up":true,"path":"direct","address":"198.51.100.2:5002","via":null,'
        '"last_received_s":3,"tx_bytes":1,"tx_packets":1,"rx_bytes":1,"rx_packets":1}]}',
        '{"links":[{"ip":3,"up":true,"path":"relayed","via":7},{"ip":200,"up":false}]}',
        '{"links":[{"ip":2,"up":false},{"ip":2,"up":true,"path":"direct"}]}',
        '{"links":[{"ip":7,"up":true,"path":"direct","address":"[2001:db8::7]:7"}]}',
        '{"links":[{"ip":9,"up":false}]}', '{"links":{"ip":2}}', '[]']):
    write("link_report", f"report{i}", bytes([1]) + bytes(rows) + body.encode())
