// The client role of the link state machine: ClientInit (the INIT exchange, directly first when
// the peer has a public address, then through the relay) and Client (SYN with the link's data
// key, keep-alives, probing for a direct path while relayed).
#include "peer/link/remote_fsm.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "peer/link/pub_addr_store.hpp"

namespace peer {

namespace {

sharedKeyBytes keyBytes(std::span<const std::uint8_t, sharedKeySize> key) {
  sharedKeyBytes k;
  std::copy(key.begin(), key.end(), k.begin());
  return k;
}

}  // namespace

// ---- ClientInit -------------------------------------------------------------------------------

stateFunc remoteFSM::enterClientInit() {
  remoteConfig c = *remote.conf();
  std::optional<lib::Addr> peerIP = lib::Addr::FromSlice(c.Peer->PublicIP);

  c.Up = false;
  c.Server = false;
  c.Direct = peerIP.has_value();
  // Without a public address only the port is known; it is unused while relayed.
  c.DirectAddr = lib::AddrPort{peerIP.value_or(lib::Addr{}), c.Peer->Port};
  // Each attempt chooses a new data key; the server adopts it from the SYN.
  c.DataCipher = newDataCipher();
  publish(c);
  remote.logf("==> ClientInit");

  lastSeen = now();
  restartInitRetries();
  stateClientInit_sendInit();
  return {&remoteFSM::stateClientInit};
}

void remoteFSM::stateClientInit_sendInit() {
  // Every INIT has a trace ID of its own, so that only the reply to the latest one counts.
  traceID = remote.globals.NewTraceID();
  std::shared_ptr<const remoteConfig> c = remote.conf();
  const packetInit init{.TraceID = traceID, .Direct = c->Direct, .Version = version};
  remote.sendControl(*c, buf, init.Marshal(buf).size());
}

stateFunc remoteFSM::stateClientInit(const fsmMsg& msg) {
  if (const auto* u = std::get_if<peerUpdateMsg>(&msg)) return enterPeerUpdating(u->Peer);
  if (std::holds_alternative<pingTimerMsg>(msg)) {
    if (stateClientInit_onPing()) return enterClientInit();
  } else if (const auto* init = packetIn<packetInit>(msg)) {
    if (stateClientInit_onInit(*init)) return enterClient();
  } else if (packetIn<packetAck>(msg) != nullptr) {
    remote.logf("Unexpected ACK");
  } else if (packetIn<packetSyn>(msg) != nullptr) {
    remote.logf("Unexpected SYN");
  } else if (packetIn<packetProbe>(msg) == nullptr &&
             packetIn<packetLocalDiscovery>(msg) == nullptr) {
    remote.logf("Unexpected message: {}", fsmMsgDetails(msg));
  }
  return {&remoteFSM::stateClientInit};
}

bool remoteFSM::stateClientInit_onInit(const packetInit& init) {
  // Only the reply to the latest INIT counts.
  if (init.TraceID != traceID) {
    remote.logf("Invalid trace ID on INIT.");
    return false;
  }
  remote.logf("Got INIT version {}.", init.Version);
  return true;
}

void remoteFSM::restartInitRetries() {
  initRetry = firstInitRetry;
  resetPingTimer(initRetry);
}

bool remoteFSM::stateClientInit_onPing() {
  if (now() - lastSeen < timeoutInterval) {
    stateClientInit_sendInit();
    if (initRetry < pingInterval) {
      initRetry = std::min<lib::Clock::duration>(2 * initRetry, pingInterval);
      resetPingTimer(initRetry);
    }
    return false;
  }
  remoteConfig c = *remote.conf();
  if (!c.Direct) {
    // The relayed attempt failed too: start over, directly first if the peer has an address.
    remote.logf("Timeout.");
    return true;
  }
  // The direct attempt failed: go on through the relay, with a fresh 30 s.
  c.Direct = false;
  publish(c);
  lastSeen = now();
  restartInitRetries();
  stateClientInit_sendInit();
  remote.logf("Direct connection failed. Attempting indirect connection.");
  return false;
}

// ---- Client -----------------------------------------------------------------------------------

stateFunc remoteFSM::enterClient() {
  std::shared_ptr<const remoteConfig> c = remote.conf();
  probes.clear();
  // One trace ID names the whole SYN series; ACKs of earlier series no longer count.
  traceID = remote.globals.NewTraceID();
  stateClient_sendSyn(*c);
  restartPingTimer();
  remote.logf("==> Client");
  // lastSeen stays: the silence allowed here counts from the entry into ClientInit or from
  // the fall-back to the relay.
  return {&remoteFSM::stateClient};
}

void remoteFSM::stateClient_sendSyn(const remoteConfig& conf) {
  const packetSyn syn{.TraceID = traceID,
                      .SharedKey = keyBytes(conf.DataCipher->Key()),
                      .Direct = conf.Direct,
                      .PossibleAddrs = remote.globals.PubAddrs->Get()};
  remote.sendControl(conf, buf, syn.Marshal(buf).size());
}

stateFunc remoteFSM::stateClient(const fsmMsg& msg) {
  if (const auto* u = std::get_if<peerUpdateMsg>(&msg)) return enterPeerUpdating(u->Peer);
  if (std::holds_alternative<pingTimerMsg>(msg)) {
    if (stateClient_onPingTimer()) return enterClientInit();
  } else if (const auto* ack = packetIn<packetAck>(msg)) {
    stateClient_onAck(*ack);
  } else if (const auto* probe = packetIn<packetProbe>(msg)) {
    stateClient_onProbe(*probe);
  } else if (packetIn<packetLocalDiscovery>(msg) != nullptr) {
    stateClient_onLocalDiscovery(std::get<controlMsg>(msg));
  } else {
    remote.logf("Ignoring message: {}", fsmMsgValues(msg));
  }
  return {&remoteFSM::stateClient};
}

void remoteFSM::stateClient_onAck(const packetAck& ack) {
  if (ack.TraceID != traceID) return;  // an ACK of an earlier SYN series
  lastSeen = now();
  remote.markHandshake(lastSeen);

  remoteConfig c = *remote.conf();
  if (!c.Up) {
    c.Up = true;
    publish(c);
    remote.logf("Got ACK.");
  }
  if (c.Direct) {
    // ToAddr is this node's address as the server sees it; relayed, it is only the relay's
    // view of the relay link and says nothing about this node.
    remote.globals.PubAddrs->Store(ack.ToAddr);
    return;
  }
  stateClient_cleanProbes();
  for (const lib::AddrPort& addr : distinctAddrs(ack.PossibleAddrs)) stateClient_sendProbeTo(addr);
}

void remoteFSM::stateClient_sendProbeTo(lib::AddrPort addr) {
  if (probes.size() >= maxProbes) {
    stateClient_cleanProbes();
    if (probes.size() >= maxProbes) return;
  }
  const std::uint64_t id = remote.globals.NewTraceID();
  probes[id] = sentProbe{.SentAt = now(), .Addr = addr};
  remote.logf("Probing {}...", addr);
  const packetProbe probe{.TraceID = id};
  remote.sendControlToAddr(buf, probe.Marshal(buf).size(), addr);
}

void remoteFSM::stateClient_onProbe(const packetProbe& probe) {
  remoteConfig c = *remote.conf();
  if (c.Direct) return;
  stateClient_cleanProbes();
  // Only echoes of this node's own unexpired probes count; the probes the server sends on its
  // own carry trace IDs never recorded here.
  auto it = probes.find(probe.TraceID);
  if (it == probes.end()) return;

  // Direct at the address the probe went to: a NAT may have given the reply another source.
  const lib::AddrPort addr = it->second.Addr;
  c.Direct = true;
  c.DirectAddr = addr;
  publish(c);
  traceID = remote.globals.NewTraceID();
  stateClient_sendSyn(c);
  remote.logf("Successful probe to {}.", addr);
}

void remoteFSM::stateClient_onLocalDiscovery(const controlMsg& msg) {
  remoteConfig c = *remote.conf();
  if (c.Direct) return;
  // Expired records go whenever the map is touched, so announcements arriving between ACKs
  // cannot pile records up.
  stateClient_cleanProbes();
  // The announcement's source port is the multicast writer's; the tunnel listens on the
  // peer's configured port. Announcements repeat (and anyone on the LAN can replay them): an
  // address with an unexpired probe gets no other.
  const lib::AddrPort addr{msg.SrcAddr.addr, c.Peer->Port};
  for (const auto& [id, p] : probes) {
    if (p.Addr == addr) return;
  }
  stateClient_sendProbeTo(addr);
}

bool remoteFSM::stateClient_onPingTimer() {
  std::shared_ptr<const remoteConfig> c = remote.conf();
  if (now() - lastSeen > timeoutInterval) {
    // A direct link that falls silent starts over; it is never switched to the relay.
    if (c->Up) remote.logf("Timeout.");
    return true;
  }
  stateClient_sendSyn(*c);  // keep-alive, same trace ID
  return false;
}

void remoteFSM::stateClient_cleanProbes() {
  const lib::Clock::time_point t = now();
  std::erase_if(probes, [t](const auto& kv) { return t - kv.second.SentAt > probeTimeout; });
}

}  // namespace peer
