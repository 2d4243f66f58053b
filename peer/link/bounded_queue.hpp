// boundedQueue is a slot's message queue: fixed capacity, many producers, one consumer. Put
// waits for room (hub poller, ping ticks); TryPut fails at once when full (packet path). Values
// live in a fixed ring, so passing messages allocates nothing.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace peer {

template <class T, std::size_t N>
class boundedQueue {
 public:
  // Put adds v, waiting while the queue is full.
  void Put(T v) {
    std::unique_lock l(mu);
    notFull.wait(l, [&] { return count < N; });
    push(std::move(v));
    l.unlock();
    notEmpty.notify_one();
  }

  // TryPut adds v unless the queue is full; it reports whether v was added.
  bool TryPut(T v) {
    std::unique_lock l(mu);
    if (count == N) return false;
    push(std::move(v));
    l.unlock();
    notEmpty.notify_one();
    return true;
  }

  // Take removes the oldest value, waiting while the queue is empty.
  T Take() {
    std::unique_lock l(mu);
    notEmpty.wait(l, [&] { return count > 0; });
    T v = pop();
    l.unlock();
    notFull.notify_one();
    return v;
  }

  // TryTake removes the oldest value, or returns none when the queue is empty.
  std::optional<T> TryTake() {
    std::unique_lock l(mu);
    if (count == 0) return std::nullopt;
    std::optional<T> v(pop());
    l.unlock();
    notFull.notify_one();
    return v;
  }

  std::size_t Size() const {
    std::lock_guard l(mu);
    return count;
  }
  static constexpr std::size_t Capacity() { return N; }

 private:
  void push(T v) {
    ring[(head + count) % N] = std::move(v);
    ++count;
  }
  T pop() {
    T v = std::move(ring[head]);
    ring[head] = T{};  // drop what the moved-from value still holds (a peer record)
    head = (head + 1) % N;
    --count;
    return v;
  }

  mutable std::mutex mu;
  std::condition_variable notFull;
  std::condition_variable notEmpty;
  std::array<T, N> ring{};
  std::size_t head = 0;
  std::size_t count = 0;
};

}  // namespace peer
