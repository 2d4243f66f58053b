#include "peer/link/linktest/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "peer/link/local_config.hpp"
#include "peer/wire/local_discovery.hpp"

namespace peertest {

namespace {

// drainLimit bounds the rounds of one Drain: a network that has not settled by then loops.
constexpr int drainLimit = 100000;
// queueLimit is the threaded network's room for waiting datagrams; more are dropped, as a full
// socket buffer would.
constexpr std::size_t queueLimit = 4096;

std::uint16_t portOf(std::uint8_t ip) { return static_cast<std::uint16_t>(4000 + ip); }

m::Bytes bytesOf(std::span<const std::uint8_t> b) { return m::Bytes(b); }

}  // namespace

// conn is a node's socket: it hands every datagram to the network.
class Node::conn final : public peer::udpConn {
 public:
  conn(Net& n, const Node& owner) : net(n), node(owner) {}
  peer::sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) override {
    net.send(node, b, addr);
    return {b.size(), {}};
  }

 private:
  Net& net;
  const Node& node;
};

// natBox is one NAT: its mappings from (node, destination) to an external port, and the
// destinations each node has sent to, which decide what gets in.
struct Net::natBox {
  natOptions opts;
  lib::Addr external;
  int index = 0;  // n of 198.51.100.<n> and 192.168.<n>.0/24
  std::vector<Node*> inside;
  std::map<std::pair<std::uint8_t, lib::AddrPort>, std::uint16_t> ports;
  std::map<std::uint16_t, Node*> byPort;
  std::set<std::pair<std::uint8_t, lib::AddrPort>> sentTo;
  std::uint16_t nextPort = 40000;

  // out maps a datagram of node n to dst and returns the external source it leaves with.
  lib::AddrPort out(Node& n, lib::AddrPort dst) {
    sentTo.insert({n.IP, dst});
    const auto key = std::make_pair(n.IP, opts.Symmetric ? dst : lib::AddrPort{});
    auto it = ports.find(key);
    if (it == ports.end()) {
      it = ports.emplace(key, nextPort++).first;
      byPort[it->second] = &n;
    }
    return {external, it->second};
  }

  // in returns the node that a datagram from src to the external port gets to, if any.
  Node* in(lib::AddrPort src, std::uint16_t port) const {
    auto it = byPort.find(port);
    if (it == byPort.end()) return nullptr;
    Node* n = it->second;
    const bool allowed = std::any_of(sentTo.begin(), sentTo.end(), [&](const auto& e) {
      return e.first == n->IP && (opts.StrictFilter ? e.second == src : e.second.addr == src.addr);
    });
    return allowed ? n : nullptr;
  }

  Node* onLAN(lib::AddrPort dst) const {
    for (Node* n : inside) {
      if (n->Addr == dst) return n;
    }
    return nullptr;
  }
};

// ---- Node -------------------------------------------------------------------------------------

Node::Node(Net& n, std::uint8_t ip, bool pub, lib::AddrPort addr, int natIndex, nodeOptions o,
           const lib::Clock& clock)
    : IP(ip),
      Name(fmt::format("node{}", ip)),
      Port(addr.port),
      Public(pub),
      Relay(o.Relay),
      Addr(addr),
      Keys(peer::generateKeys()),
      nat(natIndex),
      socket(std::make_unique<conn>(n, *this)),
      iface(std::make_unique<recordingTun>()) {
  peer::LocalConfig cfg{.LocalPeerIP = ip,
                        .Network = m::Bytes{10, 7, 0, 0},
                        .PubKey = bytesOf(Keys.PubKey),
                        .PrivKey = o.PrivKey ? *o.PrivKey : bytesOf(Keys.PrivKey),
                        .PubSignKey = bytesOf(Keys.PubSignKey),
                        .PrivSignKey = bytesOf(Keys.PrivSignKey)};
  globals = peer::NewGlobals(storage, cfg, o.StartupCount, pub ? addr : lib::AddrPort{}, *socket,
                             *iface, clock);
  // As the hub poller would set it from the node's own record.
  globals.LocalRelay->store(Relay);
  for (std::size_t b = 0; b < peer::remotePeerCount; ++b) {
    machines[b] = peer::newRemoteFSM(Slot(static_cast<std::uint8_t>(b)));
  }
}

// The machines go first: their tickers feed the Remotes' queues.
Node::~Node() {
  for (auto& m : machines) m.reset();
}

m::Peer Node::Record(std::int64_t version) const {
  m::Peer p{.PeerIP = IP,
            .Version = version,
            .Name = Name,
            .Port = Port,
            .Relay = Relay,
            .PubKey = bytesOf(Keys.PubKey),
            .PubSignKey = bytesOf(Keys.PubSignKey)};
  if (Public) {
    const std::array<std::uint8_t, 4> a = Addr.addr.As4();
    p.PublicIP = m::Bytes{a[0], a[1], a[2], a[3]};
  }
  return p;
}

// ---- Net --------------------------------------------------------------------------------------

Net::Net(mode m) : netMode(m) {}

Net::~Net() { Stop(); }

Node& Net::add(std::unique_ptr<Node> n) {
  for (const auto& o : nodes) {
    if (o->IP == n->IP) ADD_FAILURE() << "two nodes with byte " << int{n->IP};
  }
  nodes.push_back(std::move(n));
  Node& node = *nodes.back();
  // Stepped machines start here; threaded ones start on their own threads.
  if (netMode == mode::stepped) {
    for (auto& m : node.machines) m->Start();
  }
  return node;
}

Node& Net::AddPublic(std::uint8_t ip, nodeOptions o) {
  const lib::AddrPort addr{lib::Addr::V4(203, 0, 113, ip), portOf(ip)};
  const lib::Clock& clock = netMode == mode::stepped ? Clock : lib::SystemClock();
  Node& n = add(std::unique_ptr<Node>(new Node(*this, ip, true, addr, -1, std::move(o), clock)));
  publicNodes[addr] = &n;
  return n;
}

int Net::AddNAT(natOptions o) {
  auto box = std::make_unique<natBox>();
  box->opts = o;
  box->index = static_cast<int>(nats.size()) + 1;
  box->external = lib::Addr::V4(198, 51, 100, static_cast<std::uint8_t>(box->index));
  nats.push_back(std::move(box));
  return static_cast<int>(nats.size()) - 1;
}

Node& Net::AddBehindNAT(int nat, std::uint8_t ip, nodeOptions o) {
  natBox& box = *nats.at(static_cast<std::size_t>(nat));
  const lib::AddrPort addr{lib::Addr::V4(192, 168, static_cast<std::uint8_t>(box.index), ip),
                           portOf(ip)};
  const lib::Clock& clock = netMode == mode::stepped ? Clock : lib::SystemClock();
  Node& n = add(std::unique_ptr<Node>(new Node(*this, ip, false, addr, nat, std::move(o), clock)));
  box.inside.push_back(&n);
  return n;
}

Node& Net::Get(std::uint8_t ip) const {
  for (const auto& n : nodes) {
    if (n->IP == ip) return *n;
  }
  ADD_FAILURE() << "no node with byte " << int{ip};
  return *nodes.front();
}

void Net::Update(Node& n, std::uint8_t slot, std::shared_ptr<const m::Peer> p) {
  peer::Remote& r = n.Slot(slot);
  // A stepped network has nobody to make room: a full queue would wait forever.
  if (netMode == mode::stepped && r.messages.Size() == r.messages.Capacity()) {
    ADD_FAILURE() << "the queue of slot " << int{slot} << " of node " << int{n.IP} << " is full";
    return;
  }
  r.HandlePeerUpdate(peer::peerUpdateMsg{std::move(p)});
}

void Net::Introduce(Node& a, Node& b, std::int64_t version) {
  Update(a, b.IP, std::make_shared<const m::Peer>(b.Record(version)));
  Update(b, a.IP, std::make_shared<const m::Peer>(a.Record(version)));
}

void Net::Announce(const Node& from, Node& to, std::uint16_t srcPort) {
  auto pkt = peer::createLocalDiscoveryPacket(from.IP, from.Keys.PrivSignKey);
  if (!pkt.ok()) {
    ADD_FAILURE() << pkt.error().Text();
    return;
  }
  std::array<std::uint8_t, peer::bufferSize> buf{};
  std::copy(pkt->begin(), pkt->end(), buf.begin());
  const std::optional<peer::Header> h = peer::headerFromLocalDiscoveryPacket(*pkt);
  to.Slot(from.IP).HandleLocalDiscoveryPacket(*h, {from.Addr.addr, srcPort}, buf, pkt->size());
}

void Net::SendData(Node& from, std::uint8_t to, std::span<const std::uint8_t> packet) {
  std::array<std::uint8_t, peer::bufferSize> buf{};
  std::copy(packet.begin(), packet.end(), buf.begin());
  from.Slot(to).SendDataTo(buf, packet.size());
}

void Net::send(const Node& from, std::span<const std::uint8_t> b, lib::AddrPort dst) {
  netDatagram d{.At = netMode == mode::stepped ? Clock.Now() : lib::SystemClock().Now(),
                .From = from.IP,
                .Src = from.Addr,
                .Dst = dst,
                .Data = bytes(b.begin(), b.end())};
  {
    std::lock_guard l(mu);
    if (netMode == mode::stepped) sent.push_back(d);
    const int copies = duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      if (queue.size() < queueLimit || netMode == mode::stepped) queue.push_back(d);
    }
  }
  queued.notify_one();
}

std::optional<Net::route> Net::routeOf(const netDatagram& d) {
  Node& from = Get(d.From);
  lib::AddrPort src = from.Addr;
  if (from.nat >= 0) {
    natBox& box = *nats[static_cast<std::size_t>(from.nat)];
    if (Node* to = box.onLAN(d.Dst)) return route{to, src};
    if (d.Dst.addr == box.external) return std::nullopt;  // no hairpinning
    src = box.out(from, d.Dst);
  }
  if (auto it = publicNodes.find(d.Dst); it != publicNodes.end()) return route{it->second, src};
  for (const auto& box : nats) {
    if (box->external != d.Dst.addr) continue;
    if (Node* to = box->in(src, d.Dst.port)) return route{to, src};
    return std::nullopt;
  }
  return std::nullopt;
}

void Net::deliver(const netDatagram& d) {
  if (Get(d.From).dropped) return;
  std::optional<route> r = routeOf(d);
  if (!r || r->to->dropped) return;
  Node& to = *r->to;
  // What the UDP reader does: short datagrams go nowhere, the rest to the slot of the header's
  // source byte, with the room behind the datagram free for opening it.
  if (d.Data.size() < peer::headerSize || d.Data.size() > to.rbuf.size()) return;
  std::copy(d.Data.begin(), d.Data.end(), to.rbuf.begin());
  const peer::Header h = peer::parseHeader(to.rbuf);
  to.Slot(h.SourceIP).HandlePacket(h, r->src.Unmap(), to.rbuf, d.Data.size());
}

std::optional<netDatagram> Net::pop() {
  std::lock_guard l(mu);
  if (queue.empty()) return std::nullopt;
  netDatagram d = std::move(queue.front());
  queue.pop_front();
  return d;
}

void Net::stepMachines() {
  // Handling a message only sends datagrams; it queues nothing for another machine, so one
  // pass empties every queue.
  for (const auto& n : nodes) {
    for (std::size_t b = 0; b < peer::remotePeerCount; ++b) {
      peer::Remote& r = n->Slot(static_cast<std::uint8_t>(b));
      while (std::optional<peer::fsmMsg> msg = r.messages.TryTake()) {
        {
          std::lock_guard l(mu);
          handled.push_back({Clock.Now(), n->IP, static_cast<std::uint8_t>(b), *msg});
        }
        n->machines[b]->Handle(*msg);
      }
    }
  }
}

void Net::Drain() {
  if (netMode != mode::stepped) {
    ADD_FAILURE() << "Drain is for stepped networks";
    return;
  }
  for (int round = 0; round < drainLimit; ++round) {
    stepMachines();
    std::optional<netDatagram> d = pop();
    if (!d) return;
    deliver(*d);
  }
  ADD_FAILURE() << "the network did not settle within " << drainLimit << " datagrams";
}

void Net::Advance(lib::Clock::duration d) {
  const lib::Clock::time_point target = Clock.Now() + d;
  Drain();
  for (;;) {
    std::optional<lib::Clock::time_point> next = Clock.NextTick();
    if (!next || *next > target) break;
    Clock.AdvanceTo(*next);
    Drain();
  }
  Clock.AdvanceTo(target);
  Drain();
}

void Net::SetDropped(Node& n, bool dropped) { n.dropped = dropped; }

void Net::SetDuplicate(bool dup) {
  std::lock_guard l(mu);
  duplicate = dup;
}

std::size_t Net::Pending() const {
  std::lock_guard l(mu);
  return queue.size();
}

std::vector<netDatagram> Net::Sent() const {
  std::lock_guard l(mu);
  return sent;
}

std::vector<handledMsg> Net::Handled() const {
  std::lock_guard l(mu);
  return handled;
}

void Net::ClearRecords() {
  std::lock_guard l(mu);
  sent.clear();
  handled.clear();
}

void Net::Start() {
  if (netMode != mode::threaded) {
    ADD_FAILURE() << "Start is for threaded networks";
    return;
  }
  delivery = std::jthread([this](std::stop_token stop) {
    for (;;) {
      std::optional<netDatagram> d;
      {
        std::unique_lock l(mu);
        if (!queued.wait(l, stop, [&] { return !queue.empty(); })) return;
        d = std::move(queue.front());
        queue.pop_front();
      }
      // Delivery runs the receive path, which may forward and so send: no lock held here.
      deliver(*d);
    }
  });
  for (const auto& n : nodes) {
    for (auto& m : n->machines) {
      peer::remoteFSM* fsm = m.get();
      machineThreads.emplace_back([fsm](std::stop_token stop) { fsm->Run(stop); });
    }
  }
}

void Net::Stop() {
  machineThreads.clear();  // each jthread asks its machine to stop and joins it
  if (delivery.joinable()) {
    delivery.request_stop();
    delivery.join();
  }
}

}  // namespace peertest
