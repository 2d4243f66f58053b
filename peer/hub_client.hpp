// The node's two exchanges with the hub: registration on first start (initPeerWithHub) and the
// poller that fetches the network state every 64 seconds and hands changed peers to their slots.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "m/peer.hpp"
#include "peer/link/globals.hpp"

namespace peer {

struct mainArgs;
class httpClient;  // peer/http_client.hpp: libcurl behind a small request/response interface

inline constexpr auto pollInterval = std::chrono::seconds(64);
inline constexpr auto pollTimeout = std::chrono::seconds(8);
// registerTimeout bounds a registration as a whole; a hub that has not answered by then ends
// the start.
inline constexpr auto registerTimeout = std::chrono::seconds(30);

// pollStep is when the next poll runs and the schedule point that follows it.
struct pollStep {
  std::chrono::steady_clock::time_point at;
  std::chrono::steady_clock::time_point next;
};

// schedulePoll keeps the poller on its fixed 64-second grid: given the next point of the grid
// and the time now (the previous poll has ended), the poll runs at that point, or at once when
// the point has passed. A late poll makes up only the first missed point; the one after it is
// the first point of the grid later than now.
pollStep schedulePoll(std::chrono::steady_clock::time_point point,
                      std::chrono::steady_clock::time_point now);

// maxLoggedBodyBytes is how much of a hub's answer a log line shows.
inline constexpr std::size_t maxLoggedBodyBytes = 1024;

// lineWithBody is the log text of a failure and the hub's answer that caused it: head, a new
// line, and the first maxLoggedBodyBytes of body (without the one newline a whole plain-text
// body ends with) and, when it was cut, a note of its full size. Control bytes in both are
// escaped, so that an answer cannot forge log lines or reach a terminal raw.
std::string lineWithBody(std::string_view head, std::string_view body);

// initPeerWithHub makes new key pairs, registers them with the hub at args.HubAddress (within
// registerTimeout), checks the answer's network against the host's (checkHostNetwork) and stores
// state.json and then config.json. It returns only on success; every failure logs its line and
// exits with status 1.
void initPeerWithHub(const mainArgs& args);

class HubPoller {
 public:
  ~HubPoller();
  // Run applies the stored state (or polls at once when there is none) and then polls on a
  // fixed 64-second schedule, forever.
  void Run();
  // Run with a stop token returns once a stop is requested: at once from the wait between two
  // polls, or when the poll under way has ended (each exchange is bounded by the client's
  // limit). Tests end the poller so.
  void Run(std::stop_token stop);
  // pollHub is one poll: fetch, decode, store state.json, apply. Failures are logged.
  void pollHub();
  // applyNetworkState hands a peerUpdateMsg to every slot whose peer's Version changed and to
  // every slot without a peer, never to the local peer's own slot.
  void applyNetworkState(const m::NetworkState& state);

 private:
  friend lib::Result<std::unique_ptr<HubPoller>> NewHubPoller(
      Globals g, std::string_view netName, std::string_view hubURL, std::string_view apiKey,
      std::chrono::milliseconds exchangeTimeout);
  HubPoller() = default;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const;

  Globals g;
  std::unique_ptr<httpClient> client;  // every exchange limited to pollTimeout
  std::string url;                     // the hub address with the path /peer/fetch-state/
  std::string apiKey;
  std::array<std::int64_t, remotePeerCount> versions{};
  std::string netName;
};

// NewHubPoller fails only when hubURL is not a valid URL. Each exchange with the hub is bounded
// by exchangeTimeout (the node uses pollTimeout; tests a shorter one).
lib::Result<std::unique_ptr<HubPoller>> NewHubPoller(
    Globals g, std::string_view netName, std::string_view hubURL, std::string_view apiKey,
    std::chrono::milliseconds exchangeTimeout = pollTimeout);

}  // namespace peer
