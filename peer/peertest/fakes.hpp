// Fakes of the node's two I/O edges for tests: a UDP socket that records every datagram and a
// TUN device that records every packet written to it and hands out packets a test injects. Both
// can be told to fail. Safe from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"
#include "peer/io.hpp"

namespace peertest {

// errDeviceClosed is what Read of a closed recordingTun returns.
inline constexpr lib::Sentinel errDeviceClosed{"device closed"};

// datagram is one recorded UDP write.
struct datagram {
  std::vector<std::uint8_t> bytes;
  lib::AddrPort to;
};

// recordingConn keeps each datagram's bytes and destination. FailWith makes every later write
// fail with that error (no error: succeed again); KeepBytes(false) keeps only the count, for
// tests that send a lot.
class recordingConn final : public peer::udpConn {
 public:
  peer::sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) override {
    std::lock_guard l(mu);
    if (fail) return {0, fail};
    ++count;
    if (keep) sent.push_back({{b.begin(), b.end()}, addr});
    return {b.size(), {}};
  }

  void FailWith(lib::Error err) {
    std::lock_guard l(mu);
    fail = std::move(err);
  }
  void KeepBytes(bool k) {
    std::lock_guard l(mu);
    keep = k;
  }
  // Sent returns a copy of the datagrams recorded so far, oldest first.
  std::vector<datagram> Sent() const {
    std::lock_guard l(mu);
    return sent;
  }
  // Count is the number of successful writes, recorded or not.
  std::size_t Count() const {
    std::lock_guard l(mu);
    return count;
  }
  void Clear() {
    std::lock_guard l(mu);
    sent.clear();
    count = 0;
  }

 private:
  mutable std::mutex mu;
  std::vector<datagram> sent;
  std::size_t count = 0;
  bool keep = true;
  lib::Error fail;
};

// recordingTun keeps each packet written to it. Read hands out the packets given to Inject, in
// order, waiting while there is none, and returns errDeviceClosed once Close was called and no
// injected packet is left.
class recordingTun final : public peer::tunDevice {
 public:
  lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock l(mu);
    readable.wait(l, [&] { return !inbound.empty() || closed; });
    if (inbound.empty()) return errDeviceClosed;
    std::vector<std::uint8_t> p = std::move(inbound.front());
    inbound.pop_front();
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }

  lib::Error Write(std::span<const std::uint8_t> packet) override {
    std::lock_guard l(mu);
    if (fail) return fail;
    ++count;
    if (keep) written.emplace_back(packet.begin(), packet.end());
    return {};
  }

  lib::Error Close() override {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    readable.notify_all();
    return {};
  }

  // Inject queues one packet for Read, as if the kernel had routed it into the interface.
  void Inject(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard l(mu);
      inbound.push_back(std::move(packet));
    }
    readable.notify_one();
  }
  void FailWith(lib::Error err) {
    std::lock_guard l(mu);
    fail = std::move(err);
  }
  void KeepBytes(bool k) {
    std::lock_guard l(mu);
    keep = k;
  }
  // Written returns a copy of the packets written so far, oldest first.
  std::vector<std::vector<std::uint8_t>> Written() const {
    std::lock_guard l(mu);
    return written;
  }
  // Count is the number of successful writes, recorded or not.
  std::size_t Count() const {
    std::lock_guard l(mu);
    return count;
  }
  void Clear() {
    std::lock_guard l(mu);
    written.clear();
    count = 0;
  }

 private:
  mutable std::mutex mu;
  std::condition_variable readable;
  std::deque<std::vector<std::uint8_t>> inbound;
  std::vector<std::vector<std::uint8_t>> written;
  std::size_t count = 0;
  bool keep = true;
  bool closed = false;
  lib::Error fail;
};

}  // namespace peertest
