// snapshotCell: where one writer publishes an immutable snapshot for many readers, as a Remote
// publishes its remoteConfig to the packet path.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace peer {

// snapshotCell holds a shared_ptr to an immutable T. load hands out the current snapshot, which
// stays valid for as long as the reader holds it, whatever is published meanwhile; exchange
// publishes a new one. Both hold a spin lock only for the pointer copy or swap: no allocation,
// no system call, nothing else inside.
//
// It stands where std::atomic<std::shared_ptr<const T>> would. That type does the same with a
// lock bit, but in libstdc++ 12 its load releases that bit with a relaxed store, which leaves the
// reader's copy of the pointer unordered against the next writer's swap: a data race by the
// memory model, and one ThreadSanitizer reports. Here every unlock is a release.
template <class T>
class snapshotCell {
 public:
  explicit snapshotCell(std::shared_ptr<const T> p) : ptr(std::move(p)) {}
  snapshotCell(const snapshotCell&) = delete;
  snapshotCell& operator=(const snapshotCell&) = delete;

  std::shared_ptr<const T> load() const noexcept {
    guard g(locked);
    return ptr;
  }

  // exchange publishes p and returns the snapshot it replaced, so that the caller, not the
  // lock holder, drops it.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> p) noexcept {
    {
      guard g(locked);
      ptr.swap(p);
    }
    return p;
  }

 private:
  class guard {
   public:
    explicit guard(std::atomic<bool>& l) noexcept : lk(l) {
      for (int spins = 0; lk.exchange(true, std::memory_order_acquire);) {
        while (lk.load(std::memory_order_relaxed)) {
          // A holder that lost its processor mid-copy is waited for without burning it.
          if (++spins > 100) {
            std::this_thread::yield();
          } else {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
          }
        }
      }
    }
    ~guard() { lk.store(false, std::memory_order_release); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

   private:
    std::atomic<bool>& lk;
  };

  mutable std::atomic<bool> locked{false};
  std::shared_ptr<const T> ptr;
};

}  // namespace peer
