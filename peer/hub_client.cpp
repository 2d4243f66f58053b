#include "peer/hub_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "peer/http_client.hpp"
#include "peer/io/host_net.hpp"
#include "peer/link/remote.hpp"
#include "peer/main.hpp"
#include "peer/state_files.hpp"
#include "peer/wire/cipher.hpp"

namespace peer {

std::string lineWithBody(std::string_view head, std::string_view body) {
  // A hub's plain-text reply ends with one newline, and the logger ends every line itself.
  std::string_view shown = body.substr(0, std::min(body.size(), maxLoggedBodyBytes));
  if (shown.size() == body.size() && !shown.empty() && shown.back() == '\n') {
    shown.remove_suffix(1);
  }
  std::string out = lib::EscapeControls(head);
  out += '\n';
  out += lib::EscapeControls(shown);
  if (shown.size() < body.size() && body.size() > maxLoggedBodyBytes) {
    out += fmt::format(" [... cut: the first {} of {} bytes]", maxLoggedBodyBytes, body.size());
  }
  return out;
}

namespace {

m::Bytes bytesOf(std::span<const std::uint8_t> b) { return m::Bytes(b); }

}  // namespace

pollStep schedulePoll(std::chrono::steady_clock::time_point point,
                      std::chrono::steady_clock::time_point now) {
  if (now < point) return {.at = point, .next = point + pollInterval};
  const auto missed = (now - point) / pollInterval;  // whole periods past the due point
  return {.at = now, .next = point + (missed + 1) * pollInterval};
}

pollSchedule::time_point pollSchedule::Next(pollOutcome o, time_point started, time_point now,
                                            double jitter) {
  const time_point floor = started + pollFloor;
  switch (o) {
    case pollOutcome::changed:
    case pollOutcome::held:
      failures = 0;
      onGrid = false;
      return std::max(now, floor);
    case pollOutcome::unheld: {
      failures = 0;
      // Coming from a held poll or a failure, the grid starts again at this poll.
      if (!onGrid) point = started + pollInterval;
      onGrid = true;
      const pollStep step = schedulePoll(point, now);
      point = step.next;
      return std::max(step.at, floor);
    }
    case pollOutcome::failed:
    case pollOutcome::restarted:
      break;
  }
  onGrid = false;
  failures = std::min(failures + 1, 16);
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(pollBackoffStart);
  for (int i = 1; i < failures && wait < pollInterval; ++i) wait *= 2;
  // Nodes that lost the hub together must not all come back in the same instant.
  const auto jittered = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      wait * (0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0)));
  return std::max(now + std::min<std::chrono::steady_clock::duration>(jittered, pollInterval),
                  floor);
}

void initPeerWithHub(const mainArgs& args) {
  if (lib::Error err = registerWithHub(args)) lib::FatalLine(err.Text());
}

lib::Error registerWithHub(const mainArgs& args) { return registerWithHub(args, generateKeys()); }

lib::Error registerWithHub(const mainArgs& args, const cryptoKeys& keys) {
  lib::Result<std::string> url = withPath(args.HubAddress, "/peer/init/");
  if (!url.ok()) return lib::Errorf("Failed to parse hub URL: {}", url.error());

  const std::string body = m::EncodeJSON(m::PeerInitArgs{
                               .EncPubKey = bytesOf(keys.PubKey),
                               .PubSignKey = bytesOf(keys.PubSignKey),
                           }) +
                           "\n";

  // Encoding the arguments and building the request cannot fail here: the document is written
  // by hand and the request is only options on a handle.
  // A hub that never answers must not hold the start forever.
  httpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(registerTimeout));
  const auto started = std::chrono::steady_clock::now();
  lib::Result<httpResponse> resp = client.Do("POST", *url, body, args.APIKey);
  if (!resp.ok()) {
    if (std::chrono::steady_clock::now() - started >= registerTimeout) {
      return lib::Errorf("Failed to init with hub: no complete answer within {} seconds: {}",
                         registerTimeout.count(), resp.error());
    }
    if (resp.error().Is(errReadBody)) {
      return lib::Errorf("Failed to read response body: {}", resp.error());
    }
    return lib::Errorf("Failed to init with hub: {}", resp.error());
  }

  // The status is not looked at: a refusal is a body that does not decode.
  lib::Result<m::PeerInitResp> initResp = m::DecodePeerInitResp(resp->body);
  if (!initResp.ok()) {
    return lib::Error::New(lineWithBody(
        fmt::format("Failed to parse configuration: {}", initResp.error()), resp->body));
  }

  // The network becomes a route through the tunnel: one the host uses already, or one outside
  // the private blocks, is refused before anything is stored or configured.
  if (lib::Error err = checkHostNetwork(initResp->Network, args.NetName)) {
    return lib::Errorf("{}", err);
  }

  LocalConfig conf;
  conf.LocalPeerIP = initResp->PeerIP;
  conf.Network = initResp->Network;
  conf.PubKey = bytesOf(keys.PubKey);
  conf.PrivKey = bytesOf(keys.PrivKey);
  conf.PubSignKey = bytesOf(keys.PubSignKey);
  conf.PrivSignKey = bytesOf(keys.PrivSignKey);

  // state.json first: a stop between the two leaves no config.json, and the next start
  // registers again.
  if (lib::Error err = storeNetworkState(args.NetName, initResp->NetworkState)) {
    return lib::Errorf("Failed to store network state: {}", err);
  }
  // New keys may start a new count, but a config.json must never stand without a count: a
  // count that is missing, unreadable or used up is stored as 0 before config.json, so that a
  // stop between the two cannot pass for a lost count at the next start.
  if (auto [count, countErr] = loadStartupCount(args.NetName); countErr || count == 65535) {
    if (lib::Error err = storeStartupCount(args.NetName, 0)) {
      return lib::Errorf("Failed to write startup count: {}", err);
    }
  }
  if (lib::Error err = storePeerConfig(args.NetName, conf)) {
    return lib::Errorf("Failed to store configuration: {}", err);
  }
  lib::Logf("Initialization successful.");
  return {};
}

lib::Result<std::unique_ptr<HubPoller>> NewHubPoller(Globals g, std::string_view netName,
                                                     std::string_view hubURL,
                                                     std::string_view apiKey,
                                                     std::chrono::milliseconds exchangeTimeout,
                                                     std::chrono::seconds wait) {
  lib::Result<std::string> url = withPath(hubURL, "/peer/fetch-state/");
  if (!url.ok()) return url.error();
  std::unique_ptr<HubPoller> hp(new HubPoller());
  hp->g = std::move(g);
  hp->client = std::make_unique<httpClient>(exchangeTimeout);
  hp->url = std::move(*url);
  hp->hubAddress = std::string(hubURL);
  hp->apiKey = std::string(apiKey);
  hp->netName = std::string(netName);
  hp->wait = wait;
  return hp;
}

HubPoller::~HubPoller() = default;

template <class... Args>
void HubPoller::logf(fmt::format_string<Args...> f, Args&&... args) const {
  lib::LogLine(lib::EscapeControls("[HubPoller] " + fmt::format(f, std::forward<Args>(args)...)));
}

void HubPoller::Run() { Run(std::stop_token{}); }

void HubPoller::Run(std::stop_token stop) {
  auto [state, err] = loadNetworkState(netName);
  if (!err) {
    applyNetworkState(state);
  } else {
    logf("Failed to load network state: {}", err);
    logf("Polling hub...");
  }

  // The first poll runs at once: the stored state may be old, and the tag that lets the hub
  // hold the next poll comes only with a fetched state. The wait between polls is on a
  // condition nothing signals but a stop request, which ends it at once.
  std::mutex mu;
  std::condition_variable_any wake;
  std::minstd_rand jitter(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  pollSchedule schedule(std::chrono::steady_clock::now());
  while (!stop.stop_requested()) {
    const auto started = std::chrono::steady_clock::now();
    const pollOutcome o = pollHub(stop);
    if (o == pollOutcome::restarted || stop.stop_requested()) return;
    const auto at = schedule.Next(o, started, std::chrono::steady_clock::now(), unit(jitter));
    std::unique_lock l(mu);
    wake.wait_until(l, stop, at, [] { return false; });
  }
}

namespace {

// validTag reports whether tag is an entity tag as HTTP writes one: an optional "W/", then
// visible characters other than '"' between quotes. Anything else from a hub is not sent back.
bool validTag(std::string_view tag) {
  constexpr std::size_t maxTagBytes = 256;
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.size() > maxTagBytes || tag.front() != '"' || tag.back() != '"') {
    return false;
  }
  return std::all_of(tag.begin() + 1, tag.end() - 1,
                     [](char c) { return c > 0x20 && c < 0x7f && c != '"'; });
}

// ownKeysDiffer reports whether the hub's record of this node's peer holds keys other than the
// node's own; a record without keys differs in nothing.
bool ownKeysDiffer(const m::Peer& self, const LocalConfig& own) {
  if (self.PubKey.empty() && self.PubSignKey.empty()) return false;
  return self.PubKey != own.PubKey || self.PubSignKey != own.PubSignKey;
}

// pendingConfig holds the public halves of keys, for comparing them with the hub's record.
LocalConfig pendingConfig(const cryptoKeys& k) {
  LocalConfig c;
  c.PubKey = m::Bytes(std::span<const std::uint8_t>(k.PubKey));
  c.PubSignKey = m::Bytes(std::span<const std::uint8_t>(k.PubSignKey));
  return c;
}

// heldFlag marks a poll that asked the hub to hold it as under way while it lives.
class heldFlag {
 public:
  heldFlag(std::atomic<bool>& f, bool on) : flag(f) {
    if (on) flag.store(true, std::memory_order_relaxed);
  }
  ~heldFlag() { flag.store(false, std::memory_order_relaxed); }
  heldFlag(const heldFlag&) = delete;
  heldFlag& operator=(const heldFlag&) = delete;

 private:
  std::atomic<bool>& flag;
};

}  // namespace

pollOutcome HubPoller::pollHub(std::stop_token stop) {
  // With a tag the hub may hold the poll until its state changes: that exchange may take the
  // whole wait and a margin; every other one keeps the short limit.
  const bool asked = !tag.empty();
  httpOptions opts{.Stop = std::move(stop)};
  opts.Headers.push_back(fmt::format("Prefer: wait={}", wait.count()));
  if (asked) {
    opts.Headers.push_back("If-None-Match: " + tag);
    opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait + heldPollMargin);
  }
  const auto started = std::chrono::steady_clock::now();
  lib::Result<httpResponse> resp = [&] {
    const heldFlag held(status.Held, asked);
    return client->Do("GET", url, {}, apiKey, opts);
  }();
  if (!resp.ok()) {
    if (resp.error().Is(errReadBody)) {
      logf("Failed to read body from hub: {}", resp.error());
    } else {
      logf("Failed to fetch peer state: {}", resp.error());
    }
    return pollOutcome::failed;
  }

  // Only a hub that held the poll for a good part of the wait follows changes; one that
  // answers a tag it knows at once would make asking again at once a tight loop.
  const bool held = asked && std::chrono::steady_clock::now() - started >= wait / 2;
  if (resp->status == 304) {
    status.LastPoll.store(g.Clock->UnixSeconds(), std::memory_order_relaxed);
    return held ? pollOutcome::held : pollOutcome::unheld;
  }

  lib::Result<m::NetworkState> state = m::DecodeNetworkState(resp->body);
  if (!state.ok()) {
    lib::LogLine(lineWithBody(
        fmt::format("[HubPoller] Failed to unmarshal response from hub: {}", state.error()),
        resp->body));
    return pollOutcome::failed;
  }
  status.LastPoll.store(g.Clock->UnixSeconds(), std::memory_order_relaxed);

  // The hub gives this peer's record the keys of the node that registered last. Other keys
  // mean a second node runs with this API key: this one stops rather than register again,
  // which would only cut off the other in turn.
  const std::shared_ptr<const m::Peer>& self = state->Peers[g.LocalPeerIP];
  if (self != nullptr && pending && !ownKeysDiffer(*self, pendingConfig(*pending))) {
    return registerAgain();
  }
  if (self != nullptr && ownKeysDiffer(*self, g)) keysTaken();
  if (self == nullptr) return registerAgain();

  if (lib::Error err = storeNetworkState(netName, *state)) {
    logf("Failed to store network state: {}", err);
  }
  applyNetworkState(*state);

  // A hub that sends no tag (any more) does not hold polls: without a tag the next poll is an
  // ordinary one, with the short limit.
  std::optional<std::string> got = resp->header("ETag");
  if (!got || !validTag(*got)) {
    tag.clear();
    return pollOutcome::unheld;
  }
  // The same state again: at once from a hub that ignores the tag, after a long hold from one
  // that woke without a change.
  if (*got == tag) return held ? pollOutcome::held : pollOutcome::unheld;
  tag = std::move(*got);
  return pollOutcome::changed;
}

void HubPoller::keysTaken() {
  // The record comes first: the line ends the process.
  const std::string reason(keysTakenLine.substr(0, keysTakenLine.rfind(" Stopping.")));
  if (lib::Error err = storeStopRecord(
          netName, stopRecord{.StoppedAt = lib::SystemClock().UnixSeconds(), .Reason = reason})) {
    logf("Failed to record the stop: {}", err);
  }
  lib::FatalLine(keysTakenLine);
}

pollOutcome HubPoller::registerAgain() {
  // The hub lists every registered peer; this one is missing while its keys are cleared (its
  // registration reset by the administrator). The state is not applied: it would take every
  // link down for a node that is about to start over.
  if (pending) {
    logf("Registering again with the keys of the attempt that failed.");
  } else {
    logf("The hub holds no keys for this peer (registration reset): registering again.");
    pending = generateKeys();
  }
  if (lib::Error err = registerWithHub(
          mainArgs{.NetName = netName, .HubAddress = hubAddress, .APIKey = apiKey}, *pending)) {
    lib::LogLine(lib::EscapeControls("[HubPoller] Failed to register again: ") + err.Text());
    return pollOutcome::failed;
  }
  pending.reset();
  logf("Registered again with new keys: starting over.");
  if (Restart) Restart();
  return pollOutcome::restarted;
}

void HubPoller::applyNetworkState(const m::NetworkState& state) {
  const std::shared_ptr<const m::Peer>& local = state.Peers[g.LocalPeerIP];
  const bool relay = local != nullptr && local->Relay;
  if (g.LocalRelay->exchange(relay, std::memory_order_relaxed) != relay) {
    if (relay) {
      logf("This node relays for the other peers.");
    } else {
      logf("This node no longer relays.");
    }
  }
  for (std::size_t i = 0; i < remotePeerCount; ++i) {
    if (i == g.LocalPeerIP) continue;
    const std::shared_ptr<const m::Peer>& p = state.Peers[i];
    if (p != nullptr && p->Version == versions[i]) continue;
    (*g.RemotePeers)[i].load(std::memory_order_acquire)->HandlePeerUpdate(peerUpdateMsg{.Peer = p});
    if (p != nullptr) versions[i] = p->Version;
  }
}

}  // namespace peer
