// networkSignal: who waits for a network's state to change, and the call that wakes them. The
// API raises it after its own writes; a source outside this hub (a database that several hubs
// share) could raise it too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace api {

class networkSignal;

// NetworkWatch is one registration of networkSignal::Watch; cancelled when it goes. It must not
// outlive its signal.
class NetworkWatch {
 public:
  NetworkWatch() = default;
  NetworkWatch(NetworkWatch&& o) noexcept;
  NetworkWatch& operator=(NetworkWatch&& o) noexcept;
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  ~NetworkWatch() { Cancel(); }

  // Cancel ends the registration: once it has returned the function is not running and never
  // runs again. Safe more than once; never from inside the watch's own function.
  void Cancel();

 private:
  friend class networkSignal;
  struct entry;
  NetworkWatch(networkSignal* s, std::shared_ptr<entry> en) : sig(s), e(std::move(en)) {}
  networkSignal* sig = nullptr;
  std::shared_ptr<entry> e;
};

// networkSignal keeps the watchers per network. Its lock guards the table only: Notify calls
// the functions outside it, each under its entry's own lock (which Cancel takes), so a function
// may take locks of its own and register new watches.
class networkSignal {
 public:
  // Watch registers fn for networkID until the returned watch is cancelled.
  [[nodiscard]] NetworkWatch Watch(std::int64_t networkID, std::function<void()> fn);
  // Notify calls every function registered for networkID, on the calling thread.
  void Notify(std::int64_t networkID);
  // Watching is the number of registrations for networkID.
  std::size_t Watching(std::int64_t networkID) const;

 private:
  friend class NetworkWatch;
  void remove(const NetworkWatch::entry* e);

  mutable std::mutex mu;
  std::unordered_map<std::int64_t, std::vector<std::shared_ptr<NetworkWatch::entry>>> watchers;
};

struct NetworkWatch::entry {
  std::int64_t networkID = 0;
  std::mutex mu;             // held while fn runs
  std::function<void()> fn;  // empty once cancelled
};

}  // namespace api
