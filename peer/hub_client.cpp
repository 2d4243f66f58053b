#include "peer/hub_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

void initPeerWithHub(const mainArgs& args) {
  const cryptoKeys keys = generateKeys();

  lib::Result<std::string> url = withPath(args.HubAddress, "/peer/init/");
  if (!url.ok()) lib::Fatalf("Failed to parse hub URL: {}", url.error());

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
      lib::Fatalf("Failed to init with hub: no complete answer within {} seconds: {}",
                  registerTimeout.count(), resp.error());
    }
    if (resp.error().Is(errReadBody)) lib::Fatalf("Failed to read response body: {}", resp.error());
    lib::Fatalf("Failed to init with hub: {}", resp.error());
  }

  // The status is not looked at: a refusal is a body that does not decode.
  lib::Result<m::PeerInitResp> initResp = m::DecodePeerInitResp(resp->body);
  if (!initResp.ok()) {
    lib::FatalLine(lineWithBody(fmt::format("Failed to parse configuration: {}", initResp.error()),
                                resp->body));
  }

  // The network becomes a route through the tunnel: one the host uses already, or one outside
  // the private blocks, is refused before anything is stored or configured.
  if (lib::Error err = checkHostNetwork(initResp->Network, args.NetName)) {
    lib::Fatalf("{}", err);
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
    lib::Fatalf("Failed to store network state: {}", err);
  }
  // New keys may start a new count, but a config.json must never stand without a count: a
  // count that is missing, unreadable or used up is stored as 0 before config.json, so that a
  // stop between the two cannot pass for a lost count at the next start.
  if (auto [count, countErr] = loadStartupCount(args.NetName); countErr || count == 65535) {
    if (lib::Error err = storeStartupCount(args.NetName, 0)) {
      lib::Fatalf("Failed to write startup count: {}", err);
    }
  }
  if (lib::Error err = storePeerConfig(args.NetName, conf)) {
    lib::Fatalf("Failed to store configuration: {}", err);
  }
  lib::Logf("Initialization successful.");
}

lib::Result<std::unique_ptr<HubPoller>> NewHubPoller(Globals g, std::string_view netName,
                                                     std::string_view hubURL,
                                                     std::string_view apiKey,
                                                     std::chrono::milliseconds exchangeTimeout) {
  lib::Result<std::string> url = withPath(hubURL, "/peer/fetch-state/");
  if (!url.ok()) return url.error();
  std::unique_ptr<HubPoller> hp(new HubPoller());
  hp->g = std::move(g);
  hp->client = std::make_unique<httpClient>(exchangeTimeout);
  hp->url = std::move(*url);
  hp->apiKey = std::string(apiKey);
  hp->netName = std::string(netName);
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
    pollHub();
  }

  // The wait between polls is on a condition nothing signals but a stop request, which ends
  // it at once.
  std::mutex mu;
  std::condition_variable_any wake;
  auto point = std::chrono::steady_clock::now() + pollInterval;
  while (!stop.stop_requested()) {
    const pollStep step = schedulePoll(point, std::chrono::steady_clock::now());
    {
      std::unique_lock l(mu);
      wake.wait_until(l, stop, step.at, [] { return false; });
    }
    if (stop.stop_requested()) return;
    pollHub();
    point = step.next;
  }
}

void HubPoller::pollHub() {
  lib::Result<httpResponse> resp = client->Do("GET", url, {}, apiKey);
  if (!resp.ok()) {
    if (resp.error().Is(errReadBody)) {
      logf("Failed to read body from hub: {}", resp.error());
    } else {
      logf("Failed to fetch peer state: {}", resp.error());
    }
    return;
  }

  lib::Result<m::NetworkState> state = m::DecodeNetworkState(resp->body);
  if (!state.ok()) {
    lib::LogLine(lineWithBody(
        fmt::format("[HubPoller] Failed to unmarshal response from hub: {}", state.error()),
        resp->body));
    return;
  }

  if (lib::Error err = storeNetworkState(netName, *state)) {
    logf("Failed to store network state: {}", err);
  }
  applyNetworkState(*state);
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
