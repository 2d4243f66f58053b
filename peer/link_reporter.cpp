#include "peer/link_reporter.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "peer/http_client.hpp"
#include "peer/hub_client.hpp"

namespace peer {

using json = nlohmann::ordered_json;

std::string EncodeLinkReport(const nodeStatus& s, std::int64_t nowUnix, bool withCounters) {
  json links = json::array();
  for (const peerStatus& p : s.Peers) {
    json o = json::object();
    o["ip"] = p.IP;
    o["up"] = p.Up;
    if (p.Up) {
      o["path"] = p.Direct ? "direct" : "relayed";
      if (p.Direct && p.Addr.IsValid()) o["address"] = p.Addr.String();
    }
    // A null "via" would cost 11 bytes on each of up to 253 links for nothing.
    if (p.Up && !p.Direct && p.Via) o["via"] = *p.Via;
    if (p.LastReceived) o["last_received_s"] = std::max<std::int64_t>(nowUnix - *p.LastReceived, 0);
    if (withCounters) {
      o["tx_bytes"] = p.TxBytes;
      o["tx_packets"] = p.TxPackets;
      o["rx_bytes"] = p.RxBytes;
      o["rx_packets"] = p.RxPackets;
    }
    links.push_back(std::move(o));
  }
  return json{{"links", std::move(links)}}.dump();
}

std::vector<linkShape> shapeOf(const nodeStatus& s) {
  std::vector<linkShape> out;
  out.reserve(s.Peers.size());
  for (const peerStatus& p : s.Peers) {
    linkShape l{.IP = p.IP, .Up = p.Up};
    if (p.Up) {
      l.Direct = p.Direct;
      if (p.Direct) l.Addr = p.Addr;
      if (!p.Direct) l.Via = p.Via;
    }
    out.push_back(l);
  }
  return out;
}

// ---- Schedule ---------------------------------------------------------------------------------

bool reportSchedule::Due(const std::vector<linkShape>& shape, lib::Clock::time_point now) const {
  if (pausedUntil && now < *pausedUntil) return false;
  if (!lastAttempt) return true;
  const auto since = now - *lastAttempt;
  if (since >= reportMaxInterval) return true;
  return since >= reportMinInterval && (!lastTaken || shape != *lastTaken);
}

void reportSchedule::Sent(const std::vector<linkShape>& shape, lib::Clock::time_point now,
                          outcome o) {
  lastAttempt = now;
  pausedUntil.reset();
  switch (o) {
    case outcome::ok:
      lastTaken = shape;
      break;
    case outcome::notFound:
      pausedUntil = now + reportPauseAfter404;
      break;
    case outcome::failed:
      break;  // the change is still to be told: the next attempt comes after the minimum interval
  }
}

// ---- Worker -----------------------------------------------------------------------------------

lib::Result<std::unique_ptr<linkReporter>> linkReporter::New(
    const lib::Clock& clock, std::string_view hubURL, std::string_view apiKey,
    std::chrono::milliseconds exchangeTimeout) {
  lib::Result<std::string> url = withPath(hubURL, "/peer/report/");
  if (!url.ok()) return url.error();
  std::unique_ptr<linkReporter> r(new linkReporter(clock));
  r->client = std::make_unique<httpClient>(exchangeTimeout);
  r->url = std::move(*url);
  r->apiKey = std::string(apiKey);
  return r;
}

linkReporter::linkReporter(const lib::Clock& c) : clock(c) {}
linkReporter::~linkReporter() = default;

void linkReporter::Offer(const nodeStatus& s) {
  {
    std::lock_guard l(mu);
    latest = s;
    fresh = true;
  }
  wake.notify_one();
}

void linkReporter::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(mu);
      // A snapshot comes every second; the time-out only keeps a silent writer from stopping
      // the reports due by the clock.
      wake.wait_for(l, stop, std::chrono::seconds(2), [this] { return fresh; });
      fresh = false;
    }
    if (stop.stop_requested()) return;
    Step();
  }
}

bool linkReporter::Step() {
  std::optional<nodeStatus> s;
  {
    std::lock_guard l(mu);
    s = latest;
  }
  if (!s) return false;
  const std::vector<linkShape> shape = shapeOf(*s);
  const lib::Clock::time_point now = clock.Now();
  if (!schedule.Due(shape, now)) return false;

  std::string body = EncodeLinkReport(*s, clock.UnixSeconds());
  // The links matter more than their counters: a full network with busy links may not fit.
  if (body.size() > reportMaxBytes) body = EncodeLinkReport(*s, clock.UnixSeconds(), false);
  lib::Result<httpResponse> resp =
      client->Do("POST", url, body, apiKey, {.Headers = {"Content-Type: application/json"}});
  reportSchedule::outcome o = reportSchedule::outcome::failed;
  if (!resp.ok()) {
    if (!failing)
      lib::LogLine(lib::EscapeControls(
          fmt::format("[Reporter] Failed to send link report: {}", resp.error())));
  } else if (resp->status == 204 || resp->status == 200) {
    o = reportSchedule::outcome::ok;
  } else if (resp->status == 404 || resp->status == 405) {
    // An earlier hub has no such endpoint: its router answers 405 (its "GET /" takes the path),
    // a hub behind a proxy may say 404. One line, then quiet for the pause.
    lib::Logf("[Reporter] The hub takes no link reports ({}); trying again in an hour.",
              resp->status);
    o = reportSchedule::outcome::notFound;
  } else if (!failing) {
    lib::LogLine(lineWithBody(
        fmt::format("[Reporter] The hub refused the link report: status {}", resp->status),
        resp->body));
  }
  failing = o == reportSchedule::outcome::failed;
  schedule.Sent(shape, now, o);
  return true;
}

}  // namespace peer
