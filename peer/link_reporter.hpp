// The link reporter: the worker that tells the hub how this node's links stand (POST
// /peer/report/), from the snapshots the status writer takes once a second. It sends on a change
// of a link (up or down, path, address, relay), at most once per reportMinInterval, and at least
// every reportMaxInterval while the node runs. A hub without the endpoint (404, or the 405 of an
// earlier hub's router) is left alone for reportPauseAfter404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "peer/node_status.hpp"

namespace peer {

class httpClient;

inline constexpr auto reportMinInterval = std::chrono::seconds(5);
inline constexpr auto reportMaxInterval = std::chrono::seconds(60);
inline constexpr auto reportPauseAfter404 = std::chrono::hours(1);
inline constexpr auto reportTimeout = std::chrono::seconds(8);
// reportMaxBytes is the largest report the hub takes (60 KiB); a report that would be larger
// goes without its counters.
inline constexpr std::size_t reportMaxBytes = 60 * 1024;

// EncodeLinkReport writes the report of s's peers, as the hub reads it:
//   {"links":[{"ip":2,"up":true,"path":"direct","address":"198.51.100.2:5002",
//              "last_received_s":3,"tx_bytes":1,"tx_packets":1,"rx_bytes":1,"rx_packets":1}]}
// "path" only while up; "address" only on an up direct link; "via" only on an up relayed link
// while a relay is known; "last_received_s" (seconds before nowUnix, never negative) only once
// the peer was heard; the four counters unless withCounters is false.
std::string EncodeLinkReport(const nodeStatus& s, std::int64_t nowUnix, bool withCounters = true);

// linkShape is what of one link makes a report due at once: its byte, up, path, address, relay.
struct linkShape {
  std::uint8_t IP = 0;
  bool Up = false;
  bool Direct = false;
  lib::AddrPort Addr{};
  std::optional<std::uint8_t> Via{};
  bool operator==(const linkShape&) const = default;
};
std::vector<linkShape> shapeOf(const nodeStatus& s);

// reportSchedule decides when a report goes out. It is told of every send and its outcome and
// answers, for a snapshot's shape and the time now, whether to send. Not safe for concurrent use.
class reportSchedule {
 public:
  // Due: nothing sent yet; or the shape changed since the last report the hub took and
  // reportMinInterval has passed since the last attempt; or reportMaxInterval has passed since
  // the last attempt; never while paused after a 404.
  bool Due(const std::vector<linkShape>& shape, lib::Clock::time_point now) const;
  // Sent records an attempt at now with that shape: taken by the hub (ok), refused as unknown
  // (404 or 405: pauses reporting for reportPauseAfter404), or failed otherwise.
  enum class outcome { ok, notFound, failed };
  void Sent(const std::vector<linkShape>& shape, lib::Clock::time_point now, outcome o);

 private:
  std::optional<lib::Clock::time_point> lastAttempt;
  std::optional<std::vector<linkShape>> lastTaken;  // the shape of the last report the hub took
  std::optional<lib::Clock::time_point> pausedUntil;
};

// linkReporter is the worker. The status writer hands it every snapshot (Offer); Run sends.
class linkReporter {
 public:
  // NewLinkReporter fails only when hubURL is not a valid URL.
  static lib::Result<std::unique_ptr<linkReporter>> New(
      const lib::Clock& clock, std::string_view hubURL, std::string_view apiKey,
      std::chrono::milliseconds exchangeTimeout = reportTimeout);
  ~linkReporter();
  linkReporter(const linkReporter&) = delete;
  linkReporter& operator=(const linkReporter&) = delete;

  // Offer keeps s as the latest snapshot and wakes Run. It never blocks on the hub.
  void Offer(const nodeStatus& s);
  // Run sends reports as they fall due, forever, or until stop is requested.
  void Run(std::stop_token stop = {});
  // Step looks at the latest snapshot once and sends a report if one is due; it reports
  // whether it sent one (whatever the hub answered). Tests drive it by hand.
  bool Step();

 private:
  explicit linkReporter(const lib::Clock& c);

  const lib::Clock& clock;
  std::unique_ptr<httpClient> client;
  std::string url;
  std::string apiKey;
  reportSchedule schedule;
  bool failing = false;  // the last attempt failed: only the first failure of a run is logged

  std::mutex mu;  // guards latest and fresh
  std::condition_variable_any wake;
  std::optional<nodeStatus> latest;
  bool fresh = false;
};

}  // namespace peer
