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
#include <optional>
#include <span>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"
#include "peer/io/io.hpp"

namespace peertest {

// errDeviceClosed is what Read of a closed recordingTun returns.
inline constexpr lib::Sentinel errDeviceClosed{"device closed"};

// datagram is one recorded UDP write.
struct datagram {
  std::vector<std::uint8_t> bytes;
  lib::AddrPort to;
};

// writeRecorder is what both fakes do with a write: fail when told to, else count it and keep
// a copy. FailWith makes every later write fail with that error (no error: succeed again);
// KeepBytes(false) keeps only the count, for tests that send a lot.
template <class T>
class writeRecorder {
 public:
  // Record returns the error the write fails with, or none after counting it and, unless
  // only counts are kept, keeping the copy that make() returns.
  template <class Make>
  lib::Error Record(Make make) {
    std::lock_guard l(mu);
    if (fail) return fail;
    ++count;
    if (keep) records.push_back(make());
    return {};
  }

  void FailWith(lib::Error err) {
    std::lock_guard l(mu);
    fail = std::move(err);
  }
  void KeepBytes(bool k) {
    std::lock_guard l(mu);
    keep = k;
  }
  // Records returns a copy of the writes kept so far, oldest first.
  std::vector<T> Records() const {
    std::lock_guard l(mu);
    return records;
  }
  // Count is the number of successful writes, kept or not.
  std::size_t Count() const {
    std::lock_guard l(mu);
    return count;
  }
  void Clear() {
    std::lock_guard l(mu);
    records.clear();
    count = 0;
  }

 private:
  mutable std::mutex mu;
  std::vector<T> records;
  std::size_t count = 0;
  bool keep = true;
  lib::Error fail;
};

// recordingConn keeps each datagram's bytes and destination.
class recordingConn final : public peer::udpConn, public writeRecorder<datagram> {
 public:
  peer::sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) override {
    if (lib::Error err = Record([&] { return datagram{{b.begin(), b.end()}, addr}; })) {
      return {0, err};
    }
    return {b.size(), {}};
  }
  // Sent returns a copy of the datagrams recorded so far, oldest first.
  std::vector<datagram> Sent() const { return Records(); }
};

// recordingTun keeps each packet written to it. Read hands out the packets given to Inject, in
// order, waiting while there is none, and returns errDeviceClosed once Close was called and no
// injected packet is left.
class recordingTun final : public peer::tunDevice, public writeRecorder<std::vector<std::uint8_t>> {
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

  // TryRead hands out the next injected packet if there is one.
  lib::Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buf) override {
    {
      std::lock_guard l(mu);
      if (inbound.empty()) {
        if (closed) return errDeviceClosed;
        return std::optional<std::size_t>();
      }
    }
    lib::Result<std::size_t> n = Read(buf);  // the only reader: the packet is still there
    if (!n.ok()) return n.error();
    return std::optional<std::size_t>(*n);
  }

  lib::Error Write(std::span<const std::uint8_t> packet) override {
    return Record([&] { return std::vector<std::uint8_t>(packet.begin(), packet.end()); });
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
  // Written returns a copy of the packets written so far, oldest first.
  std::vector<std::vector<std::uint8_t>> Written() const { return Records(); }

 private:
  std::mutex mu;  // guards inbound and closed
  std::condition_variable readable;
  std::deque<std::vector<std::uint8_t>> inbound;
  bool closed = false;
};

}  // namespace peertest
