// The node's two exchanges with the hub: registration (initPeerWithHub) and the poller that
// follows the network state (a long poll that the hub holds until the state changes, or every
// 64 seconds from a hub that does not hold) and hands changed peers to their slots.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "m/peer.hpp"
#include "peer/link/globals.hpp"
#include "peer/node_status.hpp"
#include "peer/wire/cipher.hpp"

namespace peer {

struct mainArgs;
class httpClient;  // peer/http_client.hpp: libcurl behind a small request/response interface

// pollInterval is the period of the polls of a hub that does not hold them.
inline constexpr auto pollInterval = std::chrono::seconds(64);
// pollTimeout bounds every exchange with the hub that it is not asked to hold.
inline constexpr auto pollTimeout = std::chrono::seconds(8);
// pollWait is how long the node asks the hub to hold a poll while the state it holds is current
// ("Prefer: wait=55"); a held poll's exchange may take heldPollMargin longer than that.
inline constexpr auto pollWait = std::chrono::seconds(55);
inline constexpr auto heldPollMargin = std::chrono::seconds(10);
// pollFloor is the least time between the starts of two polls, whatever the hub answers.
inline constexpr auto pollFloor = std::chrono::milliseconds(250);
// pollBackoffStart is the wait after a failed poll (randomly 0.75 to 1.25 times it); each
// further failure doubles it, up to pollInterval.
inline constexpr auto pollBackoffStart = std::chrono::seconds(1);

// keysTakenLine is logged when the hub holds other keys for this node's own peer; the node
// stops at once (status 1) and never registers again by itself.
inline constexpr std::string_view keysTakenLine =
    "The hub holds other keys for this peer: another node registered with this API key. "
    "Stopping.";

// pollOutcome is what one poll tells the schedule.
enum class pollOutcome {
  changed,   // a state with a new tag: ask again at once
  held,      // a 304 (or the same state) that the hub held for at least half the asked wait:
             // ask again at once
  unheld,    // an answer of a hub that does not hold (no tag; a quick 304 or the same tag)
  failed,    // no state: the hub unreachable, a refusal, a body that does not decode
  restarted  // the node registered again and was started over (tests only: it returns)
};

// pollSchedule decides when the next poll starts. It follows a holding hub at once (never two
// starts closer than pollFloor), keeps a hub that does not hold on a 64-second grid that
// starts from the first such answer, and backs off after failures. One poller owns it.
class pollSchedule {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // start is the start of the first poll; the grid, until a hub answers otherwise, starts there.
  explicit pollSchedule(time_point start) : point(start + pollInterval) {}
  // Next returns when the next poll starts after one that started at started, ended at now and
  // came out as o; jitter in [0, 1) picks the wait after a failure within its range.
  time_point Next(pollOutcome o, time_point started, time_point now, double jitter);

 private:
  time_point point;    // the next point of the grid
  bool onGrid = true;  // the last poll's answer kept the grid (a first answer starts it anew)
  int failures = 0;    // failed polls in a row
};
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

// registerWithHub makes new key pairs, registers them with the hub at args.HubAddress (within
// registerTimeout), checks the answer's network against the host's (checkHostNetwork, with the
// interface named as the network taken for the node's own) and stores state.json and then
// config.json. The error is the whole line to log; nothing is stored before the checks pass.
lib::Error registerWithHub(const mainArgs& args);
// This registerWithHub registers the given key pairs instead of new ones.
lib::Error registerWithHub(const mainArgs& args, const cryptoKeys& keys);

// initPeerWithHub is registerWithHub at start-up: it returns only on success; a failure logs
// its line and exits with status 1.
void initPeerWithHub(const mainArgs& args);

class HubPoller {
 public:
  ~HubPoller();
  // Run applies the stored state (logging when there is none), polls at once and then follows
  // the hub (pollSchedule), forever.
  void Run();
  // Run with a stop token returns once a stop is requested: at once from the wait between two
  // polls, and within milliseconds during a poll, also one that the hub holds. Tests end the
  // poller so.
  void Run(std::stop_token stop);
  // pollHub is one poll: fetch (with the tag of the last state, asking the hub to hold the
  // poll while that state is current), decode, store state.json, apply. Failures are logged.
  // A state that gives this node's peer other keys logs keysTakenLine, records it for
  // `zarn -status` and ends the process with status 1; a state without this node's peer (its
  // registration reset on the hub) makes the node register again and then calls Restart.
  pollOutcome pollHub(std::stop_token stop = {});
  // applyNetworkState hands a peerUpdateMsg to every slot whose peer's Version changed and to
  // every slot without a peer, never to the local peer's own slot.
  void applyNetworkState(const m::NetworkState& state);

  // Status is what the poller publishes for the status file: the last successful poll and
  // whether a poll that asked the hub to hold it is under way.
  const hubPollState& Status() const { return status; }

  // Restart is called once the node has registered again with new keys (config.json holds
  // them): every task holds the old keys, so the running node starts its program over and
  // this call does not return. When it returns (tests), or is unset, Run ends.
  std::function<void()> Restart;

 private:
  friend lib::Result<std::unique_ptr<HubPoller>> NewHubPoller(
      Globals g, std::string_view netName, std::string_view hubURL, std::string_view apiKey,
      std::chrono::milliseconds exchangeTimeout, std::chrono::seconds wait);
  HubPoller() = default;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const;
  // keysTaken records the reason for `zarn -status`, logs keysTakenLine and ends the process.
  [[noreturn]] void keysTaken();
  // registerAgain registers new keys after the hub forgot this node's (the same pending ones
  // while an earlier attempt has not ended in success); it reports the outcome.
  pollOutcome registerAgain();

  Globals g;
  std::unique_ptr<httpClient> client;  // exchanges limited to exchangeTimeout, held ones longer
  std::string url;                     // the hub address with the path /peer/fetch-state/
  std::string hubAddress;              // as given, for a registration
  std::string apiKey;
  std::array<std::int64_t, remotePeerCount> versions{};
  std::string netName;
  std::chrono::seconds wait{pollWait};
  // tag is the hub's entity tag of the last state applied; empty until a hub sent one. It is
  // kept in memory only: the first poll after a start always fetches the whole state.
  std::string tag;
  // pending are the keys of a registration that failed. It may have failed after the hub had
  // stored them (an answer lost on the way): a state that shows them is this node's own
  // registration, taken up again, not another node's.
  std::optional<cryptoKeys> pending;
  hubPollState status;
};

// NewHubPoller fails only when hubURL is not a valid URL. Each exchange with the hub is bounded
// by exchangeTimeout (the node uses pollTimeout; tests a shorter one), and one the hub is asked
// to hold for wait by wait + heldPollMargin.
lib::Result<std::unique_ptr<HubPoller>> NewHubPoller(
    Globals g, std::string_view netName, std::string_view hubURL, std::string_view apiKey,
    std::chrono::milliseconds exchangeTimeout = pollTimeout, std::chrono::seconds wait = pollWait);

}  // namespace peer
