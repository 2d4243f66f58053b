// Held fetch-state polls: each waits on a timer of the held polls' thread and on its network's
// change signal (api::API::WatchNetwork), and is answered by whichever comes first.
#include "hub/held_polls.hpp"

#include <exception>

#include "hub/app.hpp"
#include "lib/base/log.hpp"

namespace hub {

namespace asio = boost::asio;

pollWaits::pollWaits() : work(asio::make_work_guard(ioc)), thread([this] { ioc.run(); }) {}

pollWaits::~pollWaits() {
  work.reset();
  ioc.stop();
  thread.join();
}

namespace {

// heldPoll is one poll held until its network's state moves away from the node's tag. It is
// touched only on the held polls' thread; its pending timer keeps it, and it goes when answered
// or when the request has gone (the client left, the server stopped). From its making to its
// end the peer's presence record counts it as held.
class heldPoll : public std::enable_shared_from_this<heldPoll> {
 public:
  heldPoll(App& a, std::shared_ptr<webutil::Deferred> deferred, const db::Peer& p,
           std::string nodeTag)
      : app(a),
        d(std::move(deferred)),
        networkID(p.NetworkID),
        peer{p.NetworkID, p.PeerIP},
        apiKey(p.APIKey),
        tag(std::move(nodeTag)),
        timer(a.polls->Context()) {
    app.presence.HoldStarted(peer);
  }
  ~heldPoll() { endHold(); }
  heldPoll(const heldPoll&) = delete;
  heldPoll& operator=(const heldPoll&) = delete;

  // begin arms the timer and the watch; a write since writes (the count that the node's state
  // was read at) is looked at at once, since its signal came before the watch.
  void begin(std::uint64_t writes, std::chrono::milliseconds hold) {
    std::weak_ptr<heldPoll> weak = weak_from_this();
    asio::io_context& ioc = app.polls->Context();
    // Both callbacks only queue the work: they run on a server thread or a writer's thread.
    d->OnGone([weak, &ioc] {
      asio::post(ioc, [weak] {
        if (auto self = weak.lock()) self->finish();
      });
    });
    watch = app.api->WatchNetwork(networkID, [weak, &ioc] {
      asio::post(ioc, [weak] {
        if (auto self = weak.lock()) self->evaluate();
      });
    });
    timer.expires_after(hold);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->timeout();
    });
    if (app.api->PeerWrites() != writes) evaluate();
  }

 private:
  // evaluate answers with the network's state once it differs from the node's, and 401 once
  // the node's key is gone; a write that left the node's view as it was keeps the poll held.
  void evaluate() {
    if (over) return;
    try {
      App::stateDocResult cur = app.networkStateDoc(networkID);
      if (cur.err) {
        lib::Error err = cur.err;
        return complete(
            [&](webutil::ResponseWriter& w) { webutil::PlainError(w, err.Text(), 500); });
      }
      // The peer may have been deleted, or its key replaced, while it waited: it gets what its
      // next poll would get.
      auto p = app.api->Peer_GetByAPIKey(apiKey);
      if (!p.ok() || p->NetworkID != networkID) {
        return complete(
            [](webutil::ResponseWriter& w) { webutil::PlainError(w, "Not authorized", 401); });
      }
      if (cur.doc->etag == tag) return;
      complete([&](webutil::ResponseWriter& w) { App::sendState(w, cur.doc); });
    } catch (const std::exception& e) {
      lib::Logf("Internal error serving a held poll: {}", e.what());
      complete([](webutil::ResponseWriter& w) { webutil::PlainError(w, "Internal error", 500); });
    }
  }

  void timeout() {
    if (over) return;
    complete([&](webutil::ResponseWriter& w) { App::sendNotModified(w, tag); });
  }

  void complete(const std::function<void(webutil::ResponseWriter&)>& fn) {
    (void)d->Complete(fn);
    finish();
  }

  void finish() {
    if (over) return;
    over = true;
    timer.cancel();
    watch.Cancel();
    endHold();
  }

  void endHold() {
    if (!holding) return;
    holding = false;
    app.presence.HoldEnded(peer);
  }

  App& app;
  std::shared_ptr<webutil::Deferred> d;
  const std::int64_t networkID;
  const peerKey peer;
  const std::string apiKey;
  const std::string tag;  // the state the node holds
  asio::steady_timer timer;
  api::NetworkWatch watch;
  bool over = false;    // answered, or gone
  bool holding = true;  // the presence record counts this poll
};

}  // namespace

void App::holdPoll(std::shared_ptr<webutil::Deferred> d, const db::Peer& p, std::string tag,
                   std::uint64_t writes, std::chrono::milliseconds hold) {
  auto poll = std::make_shared<heldPoll>(*this, std::move(d), p, std::move(tag));
  asio::post(polls->Context(), [poll, writes, hold] { poll->begin(writes, hold); });
}

}  // namespace hub
