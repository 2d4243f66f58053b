// remoteFSM: the link state machine of one peer slot. It is the only consumer of the slot's
// queue and the only writer of the slot's snapshot; it opens, keeps and drops the link to the
// peer in the server or the client role, directly or through the current relay.
//
// Dispatch, per state and message; entry steps pick the next state, handlers never do. The
// update rows are peerUpdateMsg with a null record or with one; "role rule" is below.
//
//   message          Disconnected        Server              ClientInit          Client
//   update, null     Disconnected        Disconnected        Disconnected        Disconnected
//   update, record   role rule           role rule           role rule           role rule
//   pingTimerMsg     "Unexpected ping"   timeout test        resend INIT, fall   timeout test,
//                                                            back or restart     else SYN
//   INIT             "Unexpected INIT"   answer INIT         accept (to Client)  "Ignoring
//                                                            or "Invalid trace   message: %v"
//                                                            ID on INIT."
//   SYN              "Unexpected SYN"    accept, ACK, probe  "Unexpected SYN"    "Ignoring
//                                                                                message: %v"
//   ACK              "Unexpected ACK"    "Unexpected ACK"    "Unexpected ACK"    accept ACK
//   PROBE            "Unexpected probe"  echo it             nothing             probe reply
//   local discovery  nothing             nothing             nothing             probe the IP
//   anything else    "Ignoring           "Unexpected         "Unexpected         "Ignoring
//                    message: %#v"       message: %#v"       message: %#v"       message: %v"
//
// fsmMsg is a closed variant, so no message reaches the last row today; it stays for any kind
// added later.
//
// Role rule (enterPeerUpdating): a node with a public address facing a peer without one is the
// server, the reverse is the client; when both or neither have one, the lower address byte is
// the server. A record whose key gives no control cipher leaves the slot Disconnected and logs
// "Invalid peer key: %v".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/control.hpp"
#include "peer/wire/header.hpp"

namespace peer {

inline constexpr auto pingInterval = std::chrono::seconds(8);  // ticks in every active state
// firstInitRetry is the wait before the second INIT of an attempt; it doubles up to pingInterval.
// A server learns of a new client only from the hub, a moment after the client started, so the
// first INIT of a new node is often lost and its early repeats bring the link up in seconds.
inline constexpr auto firstInitRetry = std::chrono::seconds(1);
inline constexpr auto timeoutInterval = std::chrono::seconds(30);  // silence that ends a link
inline constexpr auto probeTimeout = std::chrono::seconds(8);      // how long a probe's echo counts

// maxProbes bounds the client's record of unexpired probes: a relayed client probes at most the
// 8 addresses of each ACK every 8 s, plus LAN announcements, one per address; a probe that finds
// the record full is not sent.
inline constexpr std::size_t maxProbes = 64;

// sentProbe records a probe the client sent and has not yet seen expire.
struct sentProbe {
  lib::Clock::time_point SentAt;
  lib::AddrPort Addr;  // where the probe went: the address a reply makes the link direct at
};

class remoteFSM;

// stateFunc is a state: it takes one message and returns the state for the next one. The
// member pointer travels in a struct because a function type cannot return itself.
struct stateFunc {
  stateFunc (remoteFSM::*fn)(const fsmMsg&) = nullptr;
};

// remoteFSM runs on the slot's own task; nothing in it is touched by another task, so it has
// no lock. Its ping timer only puts pingTimerMsg into the slot's queue; a tick that finds the
// queue full is dropped, so a slow machine never faces a backlog of ticks.
class remoteFSM {
 public:
  // newRemoteFSM: the ping timer is made stopped; probes empty; lastSeen, traceID, sharedKey
  // zero. r must outlive the machine.
  explicit remoteFSM(Remote& r);
  ~remoteFSM();
  remoteFSM(const remoteFSM&) = delete;
  remoteFSM& operator=(const remoteFSM&) = delete;

  // Run enters Disconnected and then processes the slot's queue forever.
  void Run();
  // Run with a stop token returns once a stop is requested (tests end machine threads so). The
  // request wakes a machine waiting for a message by queueing one tick if there is room; the
  // message taken after the request is dropped.
  void Run(std::stop_token stop);

  // For tests that drive machines by hand, without a task: Start enters Disconnected unless
  // the machine has already been started; Handle passes one message to the current state (it
  // starts the machine first if needed), and then a tick that fell due while the queue was
  // full; Step takes one queued message, if any, without waiting and handles it, and reports
  // whether there was one.
  void Start();
  void Handle(const fsmMsg& msg);
  bool Step();

  Remote& remote;

 private:
  std::chrono::steady_clock::time_point now() const;
  void publish(const remoteConfig& c) { remote.updateConf(c); }

  // States.
  stateFunc stateDisconnected(const fsmMsg& msg);
  stateFunc stateServer(const fsmMsg& msg);
  stateFunc stateClientInit(const fsmMsg& msg);
  stateFunc stateClient(const fsmMsg& msg);

  // Entry steps: the only places that choose a state.
  stateFunc enterDisconnected();
  stateFunc enterPeerUpdating(const std::shared_ptr<const m::Peer>& peer);
  stateFunc enterServer();
  stateFunc enterClientInit();
  stateFunc enterClient();

  // Server role (remote_fsm.cpp).
  void stateServer_onInit(const controlMsg& msg, const packetInit& init);
  void stateServer_onSyn(const controlMsg& msg, const packetSyn& syn);
  void stateServer_onProbe(const controlMsg& msg, const packetProbe& probe);
  void stateServer_onPingTimer();

  // Client role (remote_fsm_client.cpp). The handlers that can end their state report it and
  // leave the next entry step to the state: onInit accepted the reply (go to Client), the two
  // tick handlers gave the attempt up (start over in ClientInit).
  void stateClientInit_sendInit();
  bool stateClientInit_onInit(const packetInit& init);
  bool stateClientInit_onPing();
  void stateClient_onAck(const packetAck& ack);
  void stateClient_sendProbeTo(lib::AddrPort addr);
  void stateClient_onProbe(const packetProbe& probe);
  void stateClient_onLocalDiscovery(const controlMsg& msg);
  bool stateClient_onPingTimer();
  void stateClient_sendSyn(const remoteConfig& conf);
  void stateClient_cleanProbes();

  // restartPingTimer (period pingInterval), resetPingTimer and stopPingTimer change the ticker's
  // schedule and forget a due tick of the old one: a state never sees a tick of its
  // predecessor's schedule after its own reset.
  void restartPingTimer();
  void resetPingTimer(lib::Clock::duration period);
  void stopPingTimer();
  // restartInitRetries starts an attempt's INIT schedule: the ping timer at firstInitRetry.
  void restartInitRetries();

  // ClientInit: the wait until the next INIT of the attempt (firstInitRetry, doubling up to
  // pingInterval); the ping timer runs with it.
  lib::Clock::duration initRetry{};
  std::atomic<bool> tickDue{false};  // a tick found the queue full; set by the ticker
  std::unique_ptr<lib::Ticker> pingTimer;
  lib::Clock::time_point lastSeen{};
  // Client: the trace ID of the current INIT or SYN series. Server: the client's last INIT's,
  // then the highest of its SYNs since.
  std::uint64_t traceID = 0;
  std::unordered_map<std::uint64_t, sentProbe> probes;
  sharedKeyBytes sharedKey{};
  std::array<std::uint8_t, bufferSize> buf{};
  stateFunc state;  // the current state; null until the machine is started
};

// newRemoteFSM returns the state machine of slot r.
std::unique_ptr<remoteFSM> newRemoteFSM(Remote& r);

// fsmMsgValues prints a message's field values only ("%v"), e.g.
// {9 192.0.2.1:4000 {7 true 1}}; fsmMsgDetails prints it with its type and field names
// ("%#v"), e.g. peer.controlMsg{SrcIP:9, SrcAddr:192.0.2.1:4000, Packet:peer.packetInit{
// TraceID:7, Direct:true, Version:1}}. A SYN's data key is printed by its length only, so
// that no log line ever holds key bytes.
std::string fsmMsgValues(const fsmMsg& msg);
std::string fsmMsgDetails(const fsmMsg& msg);

}  // namespace peer
