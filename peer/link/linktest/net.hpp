// An in-memory network of whole nodes for link tests. Each node has its own Globals, its 256
// Remotes and state machines, a socket and a TUN interface of this network's making; one
// FakeClock serves them all. Nodes sit on the open network with a public address or behind a
// NAT. Stepped (the default), nothing runs by itself: datagrams wait in the network until
// Drain delivers them, and Advance moves the clock tick by tick, so a minute of protocol runs
// in microseconds and every run is the same. Threaded, a delivery thread of its own does what
// the UDP reader does and each machine runs on a thread of its own with the system clock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "m/peer.hpp"
#include "peer/io/io.hpp"
#include "peer/io/iotest/fakes.hpp"
#include "peer/link/globals.hpp"
#include "peer/link/remote.hpp"
#include "peer/link/remote_fsm.hpp"
#include "peer/wire/cipher.hpp"
#include "peer/wire/header.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace peertest {

// natOptions describe a NAT that nodes sit behind. It gives every datagram a node sends out
// the NAT's external address and a port of the NAT's choosing, and lets in only datagrams from
// addresses its nodes have sent to. Nodes behind one NAT share a LAN and reach each other's LAN
// addresses directly; a datagram from inside to the NAT's own external address is dropped (no
// hairpinning).
struct natOptions {
  // Symmetric: a new external port for every destination, instead of one port per node. A
  // reply then comes from another port than the one its sender was told about.
  bool Symmetric = false;
  // StrictFilter: let in only from the exact address and port a node sent to, instead of from
  // any port of an IP address it sent to.
  bool StrictFilter = false;
};

struct nodeOptions {
  bool Relay = false;  // the hub marks the node as relay
  std::uint16_t StartupCount = 1;
  std::optional<m::Bytes> PrivKey{};  // replaces the generated private key, as a damaged config
};

class Net;

// netDatagram is one datagram as a node's socket wrote it (stepped networks record them all).
struct netDatagram {
  lib::Clock::time_point At;
  std::uint8_t From = 0;  // the sending node's byte
  lib::AddrPort Src;      // the sender's socket address, before any NAT
  lib::AddrPort Dst;
  bytes Data;

  peer::Header Header() const { return peer::parseHeader(Data); }
};

// handledMsg is one message a machine of a stepped network handled.
struct handledMsg {
  lib::Clock::time_point At;
  std::uint8_t Node = 0;  // the node's byte
  std::uint8_t Slot = 0;  // the slot's byte
  peer::fsmMsg Msg;
};

// Node is one whole node. Made by Net; lives as long as its Net.
class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  const std::uint8_t IP;
  const std::string Name;
  const std::uint16_t Port;
  const bool Public;
  const bool Relay;
  const lib::AddrPort Addr;  // where its socket is: its public address, or its LAN address
  const peer::cryptoKeys Keys;

  // Record is the node's peer record as the hub would give it to other nodes.
  m::Peer Record(std::int64_t version = 1) const;

  const peer::Globals& Globals() const { return globals; }
  peer::Remote& Slot(std::uint8_t b) const { return *(*globals.RemotePeers)[b].load(); }
  peer::remoteFSM& Machine(std::uint8_t b) const { return *machines[b]; }
  // Conf is a copy of the current snapshot of slot b.
  peer::remoteConfig Conf(std::uint8_t b) const { return *Slot(b).conf(); }
  // TUN is the node's interface; the receive path writes the peers' packets into it.
  recordingTun& TUN() const { return *iface; }

 private:
  friend class Net;
  class conn;
  Node(Net& n, std::uint8_t ip, bool pub, lib::AddrPort addr, int natIndex, nodeOptions o,
       const lib::Clock& clock);

  const int nat;  // index of the NAT it sits behind; -1 on the open network
  std::unique_ptr<conn> socket;
  std::unique_ptr<recordingTun> iface;
  peer::globalsStorage storage;
  peer::Globals globals;
  std::array<std::unique_ptr<peer::remoteFSM>, peer::remotePeerCount> machines;
  std::array<std::uint8_t, peer::bufferSize> rbuf{};  // the UDP reader's buffer
  std::atomic<bool> dropped{false};
};

class Net {
 public:
  enum class mode { stepped, threaded };
  explicit Net(mode m = mode::stepped);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Clock is the time of a stepped network; a threaded one runs on the system clock.
  lib::FakeClock Clock;

  // AddPublic adds a node with the public address 203.0.113.<ip>, port 4000 + ip.
  Node& AddPublic(std::uint8_t ip, nodeOptions o = {});
  // AddNAT adds a NAT with the external address 198.51.100.<n> (the nth NAT, from 1) and the
  // LAN 192.168.<n>.0/24, and returns its index.
  int AddNAT(natOptions o = {});
  // AddBehindNAT adds a node without a public address at 192.168.<n>.<ip>, port 4000 + ip,
  // behind NAT nat.
  Node& AddBehindNAT(int nat, std::uint8_t ip, nodeOptions o = {});
  Node& Get(std::uint8_t ip) const;

  // Update hands slot of n a peer update, as the hub poller does (null: no peer there).
  void Update(Node& n, std::uint8_t slot, std::shared_ptr<const m::Peer> p);
  // Introduce hands each of a and b the other's record.
  void Introduce(Node& a, Node& b, std::int64_t version = 1);
  // Announce hands to the LAN announcement of from, from its LAN address and srcPort, to the
  // multicast path of to.
  void Announce(const Node& from, Node& to, std::uint16_t srcPort);
  // SendData passes an IP packet for peer to from the interface reader of from.
  void SendData(Node& from, std::uint8_t to, std::span<const std::uint8_t> packet);

  // Drain delivers the waiting datagrams one at a time, stepping every machine until its queue
  // is empty before each, until no datagram and no message is left. Stepped networks only.
  void Drain();
  // Advance moves the clock forward by d, from tick to tick, and drains after each.
  void Advance(lib::Clock::duration d);

  // SetDropped makes the network drop everything from and to n while on.
  void SetDropped(Node& n, bool dropped);
  // SetDuplicate makes the network deliver every datagram twice while on.
  void SetDuplicate(bool dup);

  // Pending is the number of datagrams waiting for delivery.
  std::size_t Pending() const;

  std::vector<netDatagram> Sent() const;
  std::vector<handledMsg> Handled() const;
  void ClearRecords();

  // Start runs a threaded network: the delivery thread and one thread per machine. Stop ends
  // them; the destructor stops too.
  void Start();
  void Stop();

 private:
  friend class Node;
  struct natBox;
  struct route {
    Node* to;
    lib::AddrPort src;  // the source the receiver sees
  };

  Node& add(std::unique_ptr<Node> n);
  void send(const Node& from, std::span<const std::uint8_t> b, lib::AddrPort dst);
  std::optional<route> routeOf(const netDatagram& d);
  void deliver(const netDatagram& d);
  void stepMachines();
  std::optional<netDatagram> pop();

  const mode netMode;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<natBox>> nats;
  std::map<lib::AddrPort, Node*> publicNodes;

  mutable std::mutex mu;  // guards queue, sent, duplicate
  std::condition_variable_any queued;
  std::deque<netDatagram> queue;
  std::vector<netDatagram> sent;
  std::vector<handledMsg> handled;
  bool duplicate = false;

  std::vector<std::jthread> machineThreads;
  std::jthread delivery;
};

}  // namespace peertest
