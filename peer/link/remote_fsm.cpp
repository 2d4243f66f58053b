// The frame of the link state machine (its task, message loop and ping ticks), Disconnected,
// how a peer record is applied and the role chosen, and the whole server role. The client
// role lives in remote_fsm_client.cpp.
#include "peer/link/remote_fsm.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

#include "peer/link/pub_addr_store.hpp"

namespace peer {

remoteFSM::remoteFSM(Remote& r)
    : remote(r),
      // The timer only feeds the queue and never waits (it serves every slot). A tick that finds
      // the queue full is not lost but marked due, and the machine handles it after its next
      // message: the link's keep-alives and timeouts must not depend on what else fills the
      // queue. Due ticks do not pile up: at most one waits.
      pingTimer(r.globals.Clock->NewTicker([this] {
        if (!remote.messages.TryPut(pingTimerMsg{})) tickDue.store(true);
      })) {
  // The ticker is made stopped; no tick comes until a state restarts it with pingInterval.
  pingTimer->Stop();
}

remoteFSM::~remoteFSM() { pingTimer->Stop(); }

std::unique_ptr<remoteFSM> newRemoteFSM(Remote& r) { return std::make_unique<remoteFSM>(r); }

void remoteFSM::Run() { Run(std::stop_token{}); }

void remoteFSM::Run(std::stop_token stop) {
  Start();
  // A machine waiting for a message only wakes for one. When the queue is full the machine is
  // not waiting and sees the request after its next message, so a failed put loses nothing.
  std::stop_callback wake(stop, [this] { remote.messages.TryPut(pingTimerMsg{}); });
  while (!stop.stop_requested()) {
    fsmMsg msg = remote.messages.Take();
    if (stop.stop_requested()) break;
    Handle(msg);
  }
}

void remoteFSM::Start() {
  if (state.fn == nullptr) state = enterDisconnected();
}

void remoteFSM::Handle(const fsmMsg& msg) {
  Start();
  if (packetIn<packetLocalDiscovery>(msg) != nullptr) remote.DiscoveryTaken();
  state = (this->*state.fn)(msg);
  if (tickDue.exchange(false)) state = (this->*state.fn)(pingTimerMsg{});
}

bool remoteFSM::Step() {
  Start();
  std::optional<fsmMsg> msg = remote.messages.TryTake();
  if (!msg) return false;
  Handle(*msg);
  return true;
}

lib::Clock::time_point remoteFSM::now() const { return remote.globals.Clock->Now(); }

// Reset and Stop return only once no tick of the old schedule is being delivered, so a due mark
// cleared after them belongs to the old schedule.
void remoteFSM::restartPingTimer() { resetPingTimer(pingInterval); }

void remoteFSM::resetPingTimer(lib::Clock::duration period) {
  pingTimer->Reset(period);
  tickDue.store(false);
}

void remoteFSM::stopPingTimer() {
  pingTimer->Stop();
  tickDue.store(false);
}

// ---- Disconnected -----------------------------------------------------------------------------

stateFunc remoteFSM::enterDisconnected() {
  // The zero snapshot also takes the slot out of the relay handler if it was relaying.
  publish(remoteConfig{});
  stopPingTimer();
  return {&remoteFSM::stateDisconnected};
}

stateFunc remoteFSM::stateDisconnected(const fsmMsg& msg) {
  if (const auto* u = std::get_if<peerUpdateMsg>(&msg)) return enterPeerUpdating(u->Peer);
  if (std::holds_alternative<pingTimerMsg>(msg)) {
    remote.logf("Unexpected ping");
  } else if (packetIn<packetInit>(msg) != nullptr) {
    remote.logf("Unexpected INIT");
  } else if (packetIn<packetSyn>(msg) != nullptr) {
    remote.logf("Unexpected SYN");
  } else if (packetIn<packetAck>(msg) != nullptr) {
    remote.logf("Unexpected ACK");
  } else if (packetIn<packetProbe>(msg) != nullptr) {
    remote.logf("Unexpected probe");
  } else if (packetIn<packetLocalDiscovery>(msg) == nullptr) {
    remote.logf("Ignoring message: {}", fsmMsgDetails(msg));
  }
  return {&remoteFSM::stateDisconnected};
}

// ---- Peer updates and the role rule -----------------------------------------------------------

namespace {

// hasPublicIP: the hub gives a peer a public address as 4 (IPv4) or 16 (IPv6) bytes.
bool hasPublicIP(const m::Peer& p) { return p.PublicIP.size() == 4 || p.PublicIP.size() == 16; }

}  // namespace

stateFunc remoteFSM::enterPeerUpdating(const std::shared_ptr<const m::Peer>& peer) {
  if (peer == nullptr) return enterDisconnected();

  auto cc = newControlCipher(remote.globals.PrivKey, peer->PubKey);
  if (!cc.ok()) {
    // Without a control key no message of this peer can be opened or sealed: the slot stays
    // without a link until a record with a usable key arrives.
    stateFunc s = enterDisconnected();
    remote.logf("Invalid peer key: {}", cc.error());
    return s;
  }

  // Whatever link existed is gone from here on; a relaying link leaves the relay handler.
  remoteConfig c;
  c.ControlCipher = std::move(*cc);
  c.Peer = peer;
  publish(c);

  // Both ends apply the same rule to the same facts, so exactly one of them is the server.
  const bool localPublic = remote.globals.LocalAddrValid;
  const bool remotePublic = hasPublicIP(*peer);
  const bool server =
      localPublic == remotePublic ? remote.globals.LocalPeerIP < peer->PeerIP : localPublic;
  return server ? enterServer() : enterClientInit();
}

// ---- Server role ------------------------------------------------------------------------------

stateFunc remoteFSM::enterServer() {
  remoteConfig c = *remote.conf();
  c.Server = true;
  publish(c);
  remote.logf("==> Server");
  restartPingTimer();
  lastSeen = now();
  sharedKey = {};
  traceID = 0;
  return {&remoteFSM::stateServer};
}

stateFunc remoteFSM::stateServer(const fsmMsg& msg) {
  if (const auto* u = std::get_if<peerUpdateMsg>(&msg)) return enterPeerUpdating(u->Peer);
  if (std::holds_alternative<pingTimerMsg>(msg)) {
    stateServer_onPingTimer();
  } else if (const auto* init = packetIn<packetInit>(msg)) {
    stateServer_onInit(std::get<controlMsg>(msg), *init);
  } else if (const auto* syn = packetIn<packetSyn>(msg)) {
    stateServer_onSyn(std::get<controlMsg>(msg), *syn);
  } else if (const auto* probe = packetIn<packetProbe>(msg)) {
    stateServer_onProbe(std::get<controlMsg>(msg), *probe);
  } else if (packetIn<packetAck>(msg) != nullptr) {
    remote.logf("Unexpected ACK");
  } else if (packetIn<packetLocalDiscovery>(msg) == nullptr) {
    remote.logf("Unexpected message: {}", fsmMsgDetails(msg));
  }
  return {&remoteFSM::stateServer};
}

void remoteFSM::stateServer_onInit(const controlMsg& msg, const packetInit& init) {
  // A client (re)starts its handshake: the link is down until its next SYN. lastSeen stays, so
  // INITs alone do not keep a link alive.
  remoteConfig c = *remote.conf();
  c.Up = false;
  c.Direct = init.Direct;
  // The handshake starts over, so the SYNs that follow may come from a client whose trace IDs
  // began anew (a host that lost its start-up count).
  traceID = init.TraceID;
  c.DirectAddr = msg.SrcAddr;
  publish(c);

  // The echo goes the way the client asked for: straight back, or through the relay.
  const packetInit reply{.TraceID = init.TraceID, .Direct = init.Direct, .Version = version};
  remote.sendControl(c, buf, reply.Marshal(buf).size());
}

// A probe, sealed like the SYN that asks for it, is smaller than that SYN: probing gives a peer
// no way to send any address more bytes than it sent this node.
static_assert(packetProbeSize < packetSynSize);

void remoteFSM::stateServer_onSyn(const controlMsg& msg, const packetSyn& syn) {
  // A client's trace IDs only grow, and every new SYN series takes a new one. A SYN of an
  // earlier series is late: the relayed keep-alive that was under way when a probe made the
  // link direct comes after the first direct SYN, and taking it would turn the link back to
  // the relay until the next keep-alive.
  if (syn.TraceID < traceID) return;
  traceID = syn.TraceID;
  lastSeen = now();
  remote.markHandshake(lastSeen);

  remoteConfig c = *remote.conf();
  const bool logIt = !c.Up || c.Direct != syn.Direct;
  c.Up = true;
  c.Direct = syn.Direct;
  c.DirectAddr = msg.SrcAddr;  // the relay's address when the SYN came relayed; unused then
  // Keep-alive SYNs repeat the key; replacing the cipher for them would gain nothing.
  if (syn.SharedKey != sharedKey || c.DataCipher == nullptr) {
    c.DataCipher = newDataCipherFromKey(syn.SharedKey);
    sharedKey = syn.SharedKey;
  }
  publish(c);
  if (logIt) remote.logf("Got SYN.");

  const packetAck ack{.TraceID = syn.TraceID,
                      .ToAddr = msg.SrcAddr,
                      .PossibleAddrs = remote.globals.PubAddrs->Get()};
  remote.sendControl(c, buf, ack.Marshal(buf).size());

  if (syn.Direct) return;
  // The client is still looking for a direct path. These probes go unanswered; they open this
  // node's NAT or firewall toward the client's addresses so that the client's probes get in.
  // Once per address and SYN: a peer cannot make this node send any address more than one probe
  // per SYN, which is smaller than the SYN. Every keep-alive SYN of a relayed link probes again:
  // a lost round, a first SYN that knew no public address yet, or a NAT mapping that moved
  // would otherwise keep the pair relayed for as long as the link lasts.
  for (const lib::AddrPort& addr : distinctAddrs(syn.PossibleAddrs)) {
    remote.logf("Probing {}...", addr);
    const packetProbe probe{.TraceID = remote.globals.NewTraceID()};
    remote.sendControlToAddr(buf, probe.Marshal(buf).size(), addr);
  }
}

void remoteFSM::stateServer_onProbe(const controlMsg& msg, const packetProbe& probe) {
  if (!msg.SrcAddr.IsValid()) return;
  // The echo goes back where the probe came from, never through the relay: that is the path
  // under test.
  const packetProbe echo{.TraceID = probe.TraceID};
  remote.sendControlToAddr(buf, echo.Marshal(buf).size(), msg.SrcAddr);
}

void remoteFSM::stateServer_onPingTimer() {
  // Keeping the link alive is the client's task: the server only notices the silence.
  remoteConfig c = *remote.conf();
  if (now() - lastSeen <= timeoutInterval || !c.Up) return;
  c.Up = false;
  publish(c);
  remote.logf("Timeout.");
}

// ---- Message text -----------------------------------------------------------------------------

namespace {

std::string addrText(const lib::AddrPort& a) { return a.IsValid() ? a.String() : "none"; }

std::string addrListText(const possibleAddrs& addrs) {
  std::string out = "[";
  for (const lib::AddrPort& a : possibleAddrsList(addrs)) {
    if (out.size() > 1) out += ' ';
    out += a.String();
  }
  return out + "]";
}

std::string publicIPText(const m::Bytes& ip) {
  if (ip.empty()) return "none";
  if (auto a = lib::Addr::FromSlice(ip)) return a->String();
  return fmt::format("[{} bytes]", ip.size());
}

std::string bytesText(std::size_t n) { return fmt::format("[{} bytes]", n); }

// Each packet record in both forms: values only, and with type and field names.
std::string packetText(const controlPacket& p, bool details) {
  return std::visit(
      [details](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, packetInit>) {
          return details ? fmt::format("peer.packetInit{{TraceID:{}, Direct:{}, Version:{}}}",
                                       v.TraceID, v.Direct, v.Version)
                         : fmt::format("{{{} {} {}}}", v.TraceID, v.Direct, v.Version);
        } else if constexpr (std::is_same_v<T, packetSyn>) {
          return details ? fmt::format(
                               "peer.packetSyn{{TraceID:{}, SharedKey:{}, Direct:{}, "
                               "PossibleAddrs:{}}}",
                               v.TraceID, bytesText(v.SharedKey.size()), v.Direct,
                               addrListText(v.PossibleAddrs))
                         : fmt::format("{{{} {} {} {}}}", v.TraceID, bytesText(v.SharedKey.size()),
                                       v.Direct, addrListText(v.PossibleAddrs));
        } else if constexpr (std::is_same_v<T, packetAck>) {
          return details ? fmt::format("peer.packetAck{{TraceID:{}, ToAddr:{}, PossibleAddrs:{}}}",
                                       v.TraceID, addrText(v.ToAddr), addrListText(v.PossibleAddrs))
                         : fmt::format("{{{} {} {}}}", v.TraceID, addrText(v.ToAddr),
                                       addrListText(v.PossibleAddrs));
        } else if constexpr (std::is_same_v<T, packetProbe>) {
          return details ? fmt::format("peer.packetProbe{{TraceID:{}}}", v.TraceID)
                         : fmt::format("{{{}}}", v.TraceID);
        } else {
          return details ? "peer.packetLocalDiscovery{}" : "{}";
        }
      },
      p);
}

std::string peerText(const std::shared_ptr<const m::Peer>& p, bool details) {
  if (p == nullptr) return details ? "nil" : "<nil>";
  if (details) {
    return fmt::format(
        "&m.Peer{{PeerIP:{}, Version:{}, Name:\"{}\", PublicIP:{}, Port:{}, Relay:{}, "
        "PubKey:{}, PubSignKey:{}}}",
        p->PeerIP, p->Version, p->Name, publicIPText(p->PublicIP), p->Port, p->Relay,
        bytesText(p->PubKey.size()), bytesText(p->PubSignKey.size()));
  }
  return fmt::format("&{{{} {} {} {} {} {} {} {}}}", p->PeerIP, p->Version, p->Name,
                     publicIPText(p->PublicIP), p->Port, p->Relay, bytesText(p->PubKey.size()),
                     bytesText(p->PubSignKey.size()));
}

std::string msgText(const fsmMsg& msg, bool details) {
  if (const auto* u = std::get_if<peerUpdateMsg>(&msg)) {
    return details ? fmt::format("peer.peerUpdateMsg{{Peer:{}}}", peerText(u->Peer, true))
                   : fmt::format("{{{}}}", peerText(u->Peer, false));
  }
  if (std::holds_alternative<pingTimerMsg>(msg)) return details ? "peer.pingTimerMsg{}" : "{}";
  const controlMsg& c = std::get<controlMsg>(msg);
  return details ? fmt::format("peer.controlMsg{{SrcIP:{}, SrcAddr:{}, Packet:{}}}", c.SrcIP,
                               addrText(c.SrcAddr), packetText(c.Packet, true))
                 : fmt::format("{{{} {} {}}}", c.SrcIP, addrText(c.SrcAddr),
                               packetText(c.Packet, false));
}

}  // namespace

std::string fsmMsgValues(const fsmMsg& msg) { return msgText(msg, false); }
std::string fsmMsgDetails(const fsmMsg& msg) { return msgText(msg, true); }

}  // namespace peer
