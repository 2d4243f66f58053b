/*
 * Takes snapshots of a node's peer table, stores them as a JSON status document, and reads that
 * document back to print it as a table or as JSON. In the running node, Run calls Step once a
 * second; Step takes a Snapshot and writes it through EncodeJSON when it has changed or a
 * heartbeat is due. The reading side starts at printStatus, which decodes the file, checks through
 * /proc whether the writing process still exists, and derives the freshness and exit code from
 * that. A separate stop record holds the time and reason of a stop and is looked up only when the
 * node is not running.
 */
#include "peer/node_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/base/quote.hpp"
#include "peer/link/relay_handler.hpp"
#include "peer/link/remote.hpp"
#include "peer/state_files.hpp"

namespace peer {

// ordered_json keeps the members in the order written: the network first, each peer's byte first.
using json = nlohmann::ordered_json;

// ---- Times ------------------------------------------------------------------------------------

std::string formatUnixTime(std::int64_t t) {
  // Seconds since the epoch become UTC text, so 0 gives "1970-01-01T00:00:00Z". A time whose year
  // does not fit in tm makes gmtime_r fail, and the plain number is returned instead.
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&tt, &tm) == nullptr) return std::to_string(t);
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(out, n);
}

std::optional<std::int64_t> parseUnixTime(std::string_view s) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // The length check comes first because the loop below indexes s and shape with the same i.
  if (s.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' in the shape stands for any digit; every other character must match itself. After this
    // loop num can subtract '0' without checking again.
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, whatever the local time zone. Second 60 is let through for a
  // leap second and carried over, so 23:59:60 becomes 00:00:00 of the next day.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// ---- The document -----------------------------------------------------------------------------

std::string EncodeJSON(const nodeStatus& s) {
  // Optional values are left out rather than written as null, and DecodeNodeStatus relies on that:
  // a member that is present must have the right type. The path, address and via members exist
  // only for a peer that is up, and the decoder looks for them only then.
  json peers = json::array();
  for (const peerStatus& p : s.Peers) {
    json o = json::object();
    o["ip"] = p.IP;
    o["name"] = p.Name;
    o["role"] = p.Role;
    o["up"] = p.Up;
    if (p.Up) {
      o["path"] = p.Direct ? "direct" : "relayed";
      if (p.Direct && p.Addr.IsValid()) o["address"] = p.Addr.String();
      if (!p.Direct && p.Via) o["via"] = *p.Via;
    }
    if (p.LastReceived) o["last_received"] = formatUnixTime(*p.LastReceived);
    if (p.LastHandshake) o["last_handshake"] = formatUnixTime(*p.LastHandshake);
    o["tx_bytes"] = p.TxBytes;
    o["tx_packets"] = p.TxPackets;
    o["rx_bytes"] = p.RxBytes;
    o["rx_packets"] = p.RxPackets;
    peers.push_back(std::move(o));
  }
  json doc = json::object();
  doc["network"] = s.Network;
  doc["local_peer"] = json{{"ip", s.LocalPeerIP}, {"name", s.LocalPeerName}};
  doc["written_at"] = formatUnixTime(s.WrittenAt);
  doc["pid"] = s.PID;
  if (s.PIDStart) doc["pid_start"] = *s.PIDStart;
  doc["peers"] = std::move(peers);
  // Two zero counts are left out altogether; the decoder then leaves both fields at their initial
  // values.
  if (s.DroppedIPv6FromPeers != 0 || s.DroppedIPv6FromInterface != 0) {
    doc["dropped_ipv6"] = json{{"from_peers", s.DroppedIPv6FromPeers},
                               {"from_interface", s.DroppedIPv6FromInterface}};
  }
  if (s.Hub) {
    json h = json::object();
    if (s.Hub->LastPoll) h["last_poll"] = formatUnixTime(*s.Hub->LastPoll);
    h["held"] = s.Hub->Held;
    doc["hub"] = std::move(h);
  }
  // Names come from the hub and may hold anything; replacing invalid UTF-8 keeps dump from
  // throwing.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// fieldReader reads members of one object and keeps the first error, named by its path.
class fieldReader {
 public:
  // The reader keeps a reference to the object, so the parsed document must outlive it. A value
  // that is not an object sets the error at once, which turns all later reads into no-ops.
  fieldReader(const json& o, std::string path) : obj(o), at(std::move(path)) {
    if (!obj.is_object()) fail(at, "not an object");
  }

  // Returns null both for a missing member and once an error is set. Callers can therefore read a
  // whole series of members and test err once at the end; a missing optional member sets no error.
  const json* find(std::string_view name, bool required) {
    if (err || !obj.is_object()) return nullptr;
    auto it = obj.find(name);
    if (it == obj.end()) {
      if (required) fail(name, "missing");
      return nullptr;
    }
    return &*it;
  }

  void String(std::string_view name, std::string& out) {
    if (const json* v = find(name, true)) {
      if (!v->is_string()) return fail(name, "not a string");
      out = v->get_ref<const std::string&>();
    }
  }

  void Bool(std::string_view name, bool& out) {
    if (const json* v = find(name, true)) {
      if (!v->is_boolean()) return fail(name, "not a boolean");
      out = v->get<bool>();
    }
  }

  // The bounds lo and hi are inclusive. On a missing optional member or on an error, out keeps the
  // value it had.
  void Int(std::string_view name, std::int64_t& out, std::int64_t lo, std::int64_t hi,
           bool required = true) {
    if (const json* v = find(name, required)) {
      if (!v->is_number_integer()) return fail(name, "not an integer");
      const std::int64_t x =
          v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
              ? hi + 1
              : v->get<std::int64_t>();
      if (x < lo || x > hi) return fail(name, "out of range");
      out = x;
    }
  }

  // Count reads an optional unsigned 64-bit count; a missing one leaves out as it is.
  void Count(std::string_view name, std::uint64_t& out) {
    if (const json* v = find(name, false)) {
      if (!v->is_number_integer()) return fail(name, "not an integer");
      // The parser stores a non-negative integer as unsigned, so only a signed value needs the
      // test for a minus. The full 64-bit range is accepted, unlike Int, which ends at a signed
      // bound.
      if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) {
        return fail(name, "out of range");
      }
      out = v->get<std::uint64_t>();
    }
  }

  // x stays 0 when the read fails, so out is set to 0 then; the caller has to look at err before
  // using it.
  void Byte(std::string_view name, std::uint8_t& out) {
    std::int64_t x = 0;
    Int(name, x, 0, 255);
    out = static_cast<std::uint8_t>(x);
  }

  void Time(std::string_view name, std::optional<std::int64_t>& out, bool required) {
    if (const json* v = find(name, required)) {
      std::optional<std::int64_t> t;
      // A value that is not a string leaves t empty and so gets the same error as a malformed
      // time.
      if (v->is_string()) t = parseUnixTime(v->get_ref<const std::string&>());
      if (!t) return fail(name, "not an RFC 3339 UTC time");
      out = t;
    }
  }

  // Only the first problem is kept, since later ones are often its consequences. The name is
  // joined to the path, as in "peers[2].ip: out of range", but a problem with the object itself,
  // reported under the path, is not doubled.
  void fail(std::string_view name, std::string_view problem) {
    if (err) return;
    err = lib::Errorf("{}: {}", name == at ? at : at + "." + std::string(name), problem);
  }

  lib::Error err;

 private:
  const json& obj;
  std::string at;
};

}  // namespace

lib::Result<nodeStatus> DecodeNodeStatus(std::string_view doc) {
  // With exceptions turned off, a syntax error yields a discarded value, which is tested next.
  const json j = json::parse(doc, nullptr, false);
  if (j.is_discarded()) return lib::Error::New("not a JSON document");

  nodeStatus s;
  fieldReader top(j, "status");
  top.String("network", s.Network);
  std::optional<std::int64_t> written;
  top.Time("written_at", written, true);
  top.Int("pid", s.PID, 0, INT32_MAX);
  // Presence is tested first so that PIDStart stays empty when the member is absent. An empty
  // value makes processRunning fall back to a weaker check, whereas a 0 would be compared as a
  // real start time.
  if (top.find("pid_start", false) != nullptr) {
    std::int64_t start = 0;
    top.Int("pid_start", start, 0, INT64_MAX);
    s.PIDStart = static_cast<std::uint64_t>(start);
  }
  // Each nested object has its own reader with its own error, so that error must be returned here;
  // top.err would not show it. If top has already failed, find returns null, the nested parts are
  // skipped and the first error comes out below.
  if (const json* lp = top.find("local_peer", true)) {
    fieldReader r(*lp, "local_peer");
    r.Byte("ip", s.LocalPeerIP);
    r.String("name", s.LocalPeerName);
    if (r.err) return r.err;
  }
  if (const json* d = top.find("dropped_ipv6", false)) {
    fieldReader r(*d, "dropped_ipv6");
    std::int64_t fromPeers = 0, fromInterface = 0;
    r.Int("from_peers", fromPeers, 0, INT64_MAX);
    r.Int("from_interface", fromInterface, 0, INT64_MAX);
    if (r.err) return r.err;
    s.DroppedIPv6FromPeers = static_cast<std::uint64_t>(fromPeers);
    s.DroppedIPv6FromInterface = static_cast<std::uint64_t>(fromInterface);
  }
  if (const json* h = top.find("hub", false)) {
    fieldReader r(*h, "hub");
    hubStatus hub;
    r.Time("last_poll", hub.LastPoll, false);
    r.Bool("held", hub.Held);
    if (r.err) return r.err;
    s.Hub = hub;
  }
  const json* peers = top.find("peers", true);
  // This check must come before the two uses below: without an error, both written and peers are
  // known to be set, because both members are required.
  if (top.err) return top.err;
  s.WrittenAt = *written;
  if (!peers->is_array()) return lib::Error::New("peers: not an array");

  for (std::size_t i = 0; i < peers->size(); ++i) {
    peerStatus p;
    fieldReader r((*peers)[i], fmt::format("peers[{}]", i));
    r.Byte("ip", p.IP);
    r.String("name", p.Name);
    r.String("role", p.Role);
    r.Bool("up", p.Up);
    r.Time("last_received", p.LastReceived, false);
    r.Time("last_handshake", p.LastHandshake, false);
    // A file of an earlier node has no counters: they read as zero.
    r.Count("tx_bytes", p.TxBytes);
    r.Count("tx_packets", p.TxPackets);
    r.Count("rx_bytes", p.RxBytes);
    r.Count("rx_packets", p.RxPackets);
    // The common members must be good before Up is used to decide which of the path members to
    // read.
    if (r.err) return r.err;
    if (p.Up) {
      std::string path;
      r.String("path", path);
      // The test of r.err keeps an empty path, left by a failed read, from being taken for an
      // unknown one.
      if (!r.err && path != "direct" && path != "relayed") r.fail("path", "unknown path");
      p.Direct = path == "direct";
      if (const json* a = r.find("address", false)) {
        std::optional<lib::AddrPort> addr;
        if (a->is_string()) addr = lib::AddrPort::Parse(a->get_ref<const std::string&>());
        if (!addr) {
          r.fail("address", "not an address and port");
        } else {
          p.Addr = *addr;
        }
      }
      // Via is set only when the member exists, so "relayed" without a known relay stays distinct
      // from relayed via peer 0.
      if (r.find("via", false) != nullptr) {
        std::uint8_t via = 0;
        r.Byte("via", via);
        p.Via = via;
      }
    }
    if (r.err) return r.err;
    s.Peers.push_back(std::move(p));
  }
  return s;
}

// ---- The table --------------------------------------------------------------------------------

namespace {

// Each unit is kept until two of the next one have passed, and the division rounds down: 119 gives
// "119s ago", 120 gives "2m ago", 7199 gives "119m ago", 7200 gives "2h ago" and 172800 gives "2d
// ago".
std::string agoText(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);  // a wall clock stepped back
  if (seconds < 120) return fmt::format("{}s ago", seconds);
  if (seconds < 2 * 3600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 48 * 3600) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

}  // namespace

// An ended writer takes precedence over age: even a document written a second ago is not fresh
// once its process is gone. An age of exactly statusFreshFor still counts as fresh.
statusFreshness freshnessOf(const nodeStatus& s, std::int64_t nowUnix, bool nodeRunning) {
  if (!nodeRunning) return statusFreshness::writerEnded;
  // A wall clock stepped back makes the document look younger, never stale.
  if (nowUnix - s.WrittenAt > statusFreshFor.count()) return statusFreshness::stale;
  return statusFreshness::fresh;
}

std::string statusTable(const nodeStatus& s, std::int64_t nowUnix, bool nodeRunning) {
  // The header is an ordinary first row, so it takes part in the column widths. The number 12
  // here, in width and in both row initialisers has to change together when a column is added.
  std::vector<std::array<std::string, 12>> rows;
  rows.push_back({"PEER", "NAME", "ROLE", "STATE", "PATH", "ADDRESS", "LAST-RECEIVED", "TX-BYTES",
                  "TX-PACKETS", "RX-BYTES", "RX-PACKETS", "HANDSHAKE"});
  for (const peerStatus& p : s.Peers) {
    std::string path = "-";
    if (p.Up && p.Direct) path = "direct";
    if (p.Up && !p.Direct) path = p.Via ? fmt::format("relayed via {}", *p.Via) : "relayed";
    // Names come from the hub: control bytes are shown escaped, never sent to the terminal.
    rows.push_back(
        {std::to_string(p.IP), p.Name.empty() ? "-" : lib::EscapeControls(p.Name), p.Role,
         p.Up ? "up" : "down", path, p.Up && p.Direct && p.Addr.IsValid() ? p.Addr.String() : "-",
         p.LastReceived ? agoText(nowUnix - *p.LastReceived) : "never", std::to_string(p.TxBytes),
         std::to_string(p.TxPackets), std::to_string(p.RxBytes), std::to_string(p.RxPackets),
         p.LastHandshake ? agoText(nowUnix - *p.LastHandshake) : "never"});
  }
  std::array<std::size_t, 12> width{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Each cell is padded to the widest of its column plus two spaces: in a column 6 wide,
      // "relay" gets 6 - 5 + 2 = 3 spaces. The last column gets none, so lines have no trailing
      // padding.
      if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  if (s.Peers.empty()) out += "(no peers)\n";
  if (s.DroppedIPv6FromPeers != 0 || s.DroppedIPv6FromInterface != 0) {
    out += fmt::format("IPv6 packets dropped: {} from peers, {} from the interface.\n",
                       s.DroppedIPv6FromPeers, s.DroppedIPv6FromInterface);
  }
  if (s.Hub) {
    out += s.Hub->LastPoll
               ? fmt::format("Hub: last poll answered at {} ({})", formatUnixTime(*s.Hub->LastPoll),
                             agoText(nowUnix - *s.Hub->LastPoll))
               : std::string("Hub: no poll answered yet");
    out += s.Hub->Held ? "; a poll is held by the hub.\n" : "; no poll held.\n";
  }
  out += fmt::format("Network {}, local peer {}{}, written at {} ({}); ", s.Network, s.LocalPeerIP,
                     s.LocalPeerName.empty() ? "" : " (" + s.LocalPeerName + ")",
                     formatUnixTime(s.WrittenAt), agoText(nowUnix - s.WrittenAt));
  switch (freshnessOf(s, nowUnix, nodeRunning)) {
    case statusFreshness::fresh:
      out += fmt::format("node running (PID {}).\n", s.PID);
      break;
    case statusFreshness::stale:
      out += fmt::format(
          "node running (PID {}), but the table is stale: not rewritten for over {} seconds.\n",
          s.PID, statusFreshFor.count());
      break;
    case statusFreshness::writerEnded:
      out += fmt::format("node not running (PID {} has ended): the table is stale.\n", s.PID);
      break;
  }
  return out;
}

// Starts from the document as EncodeJSON writes it and copies it member by member, adding values
// that depend on the moment of reading. Walking the encoded form keeps the member order and puts
// each addition right after the member it belongs to.
std::string statusJSON(const nodeStatus& s, std::int64_t nowUnix, bool nodeRunning,
                       const std::optional<stopRecord>& stopped) {
  const json file = json::parse(EncodeJSON(s));
  json doc = json::object();
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (it.key() == "peers") {
      json peers = json::array();
      for (std::size_t i = 0; i < s.Peers.size(); ++i) {
        // EncodeJSON writes one array element per peer in the order of s.Peers, so the same index
        // finds both the encoded object and its source.
        const peerStatus& p = s.Peers[i];
        json o = json::object();
        for (auto f = (*it)[i].begin(); f != (*it)[i].end(); ++f) {
          o[f.key()] = f.value();
          if (f.key() == "last_received" && p.LastReceived) {
            o["last_received_s"] = std::max<std::int64_t>(nowUnix - *p.LastReceived, 0);
          }
          if (f.key() == "last_handshake" && p.LastHandshake) {
            o["last_handshake_s"] = std::max<std::int64_t>(nowUnix - *p.LastHandshake, 0);
          }
        }
        peers.push_back(std::move(o));
      }
      doc["peers"] = std::move(peers);
      continue;
    }
    doc[it.key()] = it.value();
    // pid_start is encoded only when PIDStart is set, so exactly one of the two conditions holds
    // once per document, and the two members are added a single time, after the last process
    // member.
    if (it.key() == "pid_start" || (it.key() == "pid" && !s.PIDStart)) {
      doc["node_running"] = nodeRunning;
      doc["fresh"] = freshnessOf(s, nowUnix, nodeRunning) == statusFreshness::fresh;
    }
  }
  if (stopped) {
    doc["stopped"] =
        json{{"stopped_at", formatUnixTime(stopped->StoppedAt)}, {"reason", stopped->Reason}};
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Reads the kernel's start time of a process, which together with the PID tells a process from a
// later one that was given the same number. Returns nothing if the process is gone or the line has
// another form.
std::optional<std::uint64_t> processStartTicks(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  lib::Result<std::string> stat = lib::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat.ok()) return std::nullopt;
  // "PID (COMM) STATE ...": COMM may hold spaces and parentheses, so the fields are counted
  // from the last ')'; STATE is field 3, the start time field 22.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    at = stat->find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    // The last field has no space after it; find then returns npos and min turns it into the end
    // of the text.
    const std::size_t end = std::min(stat->find(' ', at), stat->size());
    if (field == 22) {
      std::uint64_t ticks = 0;
      for (std::size_t i = at; i < end; ++i) {
        const char c = (*stat)[i];
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return end > at ? std::optional(ticks) : std::nullopt;
    }
    at = end;
  }
  return std::nullopt;
}

std::string stopLine(const stopRecord& r, std::int64_t nowUnix) {
  return fmt::format("The node stopped itself at {} ({}): {}\n", formatUnixTime(r.StoppedAt),
                     agoText(nowUnix - r.StoppedAt), lib::EscapeControls(r.Reason));
}

namespace {

std::string stopRecordPath(std::string_view netName) {
  return configDir(netName) + "/stopped.json";
}

}  // namespace

lib::Error storeStopRecord(std::string_view netName, const stopRecord& r) {
  json doc = json::object();
  doc["stopped_at"] = formatUnixTime(r.StoppedAt);
  doc["reason"] = r.Reason;
  return storePublicDocument(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                             stopRecordPath(netName));
}

// A file that cannot be read, is not JSON or lacks a member gives an error. printStatus treats
// each of these as no record.
lib::Result<stopRecord> loadStopRecord(std::string_view netName) {
  const std::string path = stopRecordPath(netName);
  lib::Result<std::string> doc = lib::ReadFileAtMost(path, maxStateFileBytes, true);
  if (!doc.ok()) return doc.error();
  const json j = json::parse(*doc, nullptr, false);
  if (j.is_discarded()) return lib::Errorf("{}: not a JSON document", path);
  stopRecord r;
  fieldReader top(j, "stopped");
  std::optional<std::int64_t> at;
  top.Time("stopped_at", at, true);
  top.String("reason", r.Reason);
  if (top.err) return lib::Errorf("{}: {}", path, top.err);
  r.StoppedAt = *at;
  return r;
}

lib::Error removeStopRecord(std::string_view netName) {
  const std::string path = stopRecordPath(netName);
  // A record that is already absent counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return lib::Errorf("remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

bool processRunning(std::int64_t pid, std::optional<std::uint64_t> startTicks) {
  if (pid <= 0) return false;
  // For a process that is gone, processStartTicks returns nothing, which differs from the set
  // startTicks; a reused PID has another start time and differs too. Without startTicks, whatever
  // process now has the PID counts as running.
  if (startTicks) return processStartTicks(pid) == startTicks;
  struct stat st {};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

// Returns the exit code: 0 only for a readable document that is fresh and whose writer still runs,
// otherwise 1. Stale tables are still printed.
int printStatus(std::string_view netName, bool asJSON) {
  const std::int64_t now = lib::SystemClock().UnixSeconds();
  const std::string path = nodeStatusPath(netName);
  lib::Result<std::string> doc = lib::ReadFileAtMost(path, maxStateFileBytes, true);
  lib::Result<nodeStatus> s =
      doc.ok() ? DecodeNodeStatus(*doc) : lib::Result<nodeStatus>(doc.error());
  // An unreadable or invalid document names no process to check, so the node counts as not running
  // and the stop record is consulted.
  const bool running = s.ok() && processRunning(s->PID, s->PIDStart);
  // A node that runs has removed the record of an earlier stop at its start.
  std::optional<stopRecord> stopped;
  if (!running) {
    if (lib::Result<stopRecord> r = loadStopRecord(netName); r.ok()) stopped = *r;
  }
  auto print = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing here keeps the stop line ahead of the error text that follows on stderr.
    std::fflush(stdout);
  };
  if (!s.ok()) {
    if (stopped) print(stopLine(*stopped, now));
    if (!doc.ok()) {
      fmt::print(stderr, "Failed to read status file: {} (has the node of network {} run?)\n",
                 doc.error(), netName);
    } else {
      fmt::print(stderr, "Invalid status file {}: {}\n", path, s.error());
    }
    return 1;
  }
  if (asJSON) {
    print(statusJSON(*s, now, running, stopped));
    if (stopped) return 1;
  } else {
    print(statusTable(*s, now, running));
    if (stopped) {
      print(stopLine(*stopped, now));
      return 1;
    }
  }
  return freshnessOf(*s, now, running) == statusFreshness::fresh ? 0 : 1;
}

// ---- The writer -------------------------------------------------------------------------------

statusWriter::statusWriter(Globals g, std::string network, std::string localPeerName,
                           std::string file, std::int64_t processID)
    : globals(std::move(g)),
      netName(std::move(network)),
      localName(std::move(localPeerName)),
      path(std::move(file)),
      pid(processID),
      pidStart(processStartTicks(processID)),
      samples(remotePeerCount) {}

// Globals must hold a clock and the peer slots, while Drops, RelayHandler and hubState may be
// null. The call updates samples without a lock, so it belongs to one thread. WrittenAt is left
// unset, which lets Step compare two snapshots by content alone.
nodeStatus statusWriter::Snapshot() {
  nodeStatus s{.Network = netName,
               .LocalPeerIP = globals.LocalPeerIP,
               .LocalPeerName = localName,
               .PID = pid,
               .PIDStart = pidStart};
  if (globals.Drops != nullptr) {
    s.DroppedIPv6FromPeers = globals.Drops->IPv6FromPeers.load(std::memory_order_relaxed);
    s.DroppedIPv6FromInterface = globals.Drops->IPv6FromInterface.load(std::memory_order_relaxed);
  }
  const std::int64_t now = globals.Clock->UnixSeconds();
  // The relay is loaded once, so all relayed peers of one snapshot name the same one.
  const Remote* relay = globals.RelayHandler != nullptr ? globals.RelayHandler->Load() : nullptr;
  for (std::size_t i = 0; i < remotePeerCount; ++i) {
    if (i == globals.LocalPeerIP) continue;
    const Remote* r = (*globals.RemotePeers)[i].load(std::memory_order_acquire);
    if (r == nullptr) continue;
    // The count before the snapshot: a datagram that lands in between is seen next time.
    const std::uint64_t received = r->Received();
    slotSample& sample = samples[i];
    if (received != sample.received) {
      sample.received = received;
      // The time recorded is that of the snapshot that noticed a new count, not of the arrival
      // itself; with Run it lags by about a second at most. An unchanged count keeps the earlier
      // time.
      sample.lastReceived = now;
    }
    // The handshake time is converted to wall-clock time only when it changes. Converting it anew
    // in each snapshot could shift the result by a second through rounding and make an idle table
    // look changed. With now at 1000 and a handshake 3.4 seconds ago, the stored value is 1000 - 3
    // = 997.
    if (const std::optional<lib::Clock::time_point> h = r->LastHandshake(); h != sample.handshake) {
      sample.handshake = h;
      sample.handshakeUnix.reset();
      if (h) {
        const auto ago =
            std::chrono::duration_cast<std::chrono::seconds>(globals.Clock->Now() - *h);
        sample.handshakeUnix = now - std::max<std::int64_t>(ago.count(), 0);
      }
    }
    const Remote::linkCounts counts = r->Counts();
    // The shared pointer keeps this configuration alive for the rest of the iteration, so p and
    // the fields read from c belong to one consistent state even if the peer is reconfigured
    // meanwhile.
    const std::shared_ptr<const remoteConfig> c = r->conf();
    if (c->Peer == nullptr) continue;
    const m::Peer& p = *c->Peer;
    peerStatus ps{.IP = static_cast<std::uint8_t>(i),
                  .Name = p.Name,
                  .Role = p.Relay                                             ? "relay"
                          : p.PublicIP.size() == 4 || p.PublicIP.size() == 16 ? "public"
                                                                              : "plain",
                  .Up = c->Up,
                  .LastReceived = sample.lastReceived,
                  .LastHandshake = sample.handshakeUnix,
                  .TxBytes = counts.TxBytes,
                  .TxPackets = counts.TxPackets,
                  .RxBytes = counts.RxBytes,
                  .RxPackets = counts.RxPackets};
    if (c->Up) {
      ps.Direct = c->Direct;
      if (c->Direct) ps.Addr = c->DirectAddr;
      if (!c->Direct && relay != nullptr) ps.Via = relay->RemotePeerIP;
    }
    s.Peers.push_back(std::move(ps));
  }
  if (hubState != nullptr) {
    const std::int64_t last = hubState->LastPoll.load(std::memory_order_relaxed);
    // A LastPoll of 0 stands for no poll answered yet and becomes an empty value, so the member is
    // left out of the document.
    s.Hub = hubStatus{.LastPoll = last != 0 ? std::optional(last) : std::nullopt,
                      .Held = hubState->Held.load(std::memory_order_relaxed)};
  }
  return s;
}

// Returns true only when a file was written. The observer gets each snapshot, including those that
// are not written.
bool statusWriter::Step() {
  nodeStatus s = Snapshot();
  if (observer) observer(s);
  const lib::Clock::time_point now = globals.Clock->Now();
  const bool due = !lastWriteAt || now - *lastWriteAt >= statusHeartbeat;
  if (lastWritten && s == *lastWritten && !due) return false;
  // A change that arrives within a second of the last write is not lost: lastWritten stays as it
  // was, so a later step still sees the difference and writes it.
  if (lastWriteAt && now - *lastWriteAt < std::chrono::seconds(1)) return false;

  // WrittenAt goes into a copy; set in s itself, it would make each later snapshot differ from
  // lastWritten and force a write at every step.
  nodeStatus doc = s;
  doc.WrittenAt = globals.Clock->UnixSeconds();
  if (lib::Error err = storePublicDocument(EncodeJSON(doc), path)) {
    // Only the first of a run of failures is logged. lastWritten and lastWriteAt stay untouched,
    // so the next step tries again, and a success rearms the message.
    if (!failing) lib::Logf("[Status] Failed to write status file: {}", err);
    failing = true;
    return false;
  }
  failing = false;
  lastWritten = std::move(s);
  lastWriteAt = now;
  return true;
}

void statusWriter::Run() {
  for (;;) {
    Step();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace peer
