// sendBatch: datagrams that one task seals one after the other and then writes together, in
// their order, in one system call. The interface reader opens a batch around the packets it
// finds queued in the TUN interface; a Remote's sends on that task go into the open batch.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "peer/io/io.hpp"
#include "peer/link/globals.hpp"

namespace peer {

class Remote;

class sendBatch {
 public:
  static constexpr std::size_t capacity = 16;

  explicit sendBatch(const Globals& globals) : g(globals) {}
  ~sendBatch() { Flush(); }
  sendBatch(const sendBatch&) = delete;
  sendBatch& operator=(const sendBatch&) = delete;

  // Add keeps datagram b for addr, sent by slot from, until Flush; the bytes must stay where
  // they are until then. A full batch is flushed first, so the order always holds.
  void Add(const Remote* from, std::span<const std::uint8_t> b, lib::AddrPort addr);
  // Flush writes the kept datagrams through SendUDPBatch and logs each failed one on the line
  // of the slot that sent it, as a single send would.
  void Flush();
  std::size_t Size() const { return n; }

  // current is the batch open on the calling task, if any.
  static sendBatch* current();

  // scope opens b on the calling task for its lifetime and flushes it when it ends.
  class scope {
   public:
    explicit scope(sendBatch& b);
    ~scope();
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    sendBatch& batch;
    sendBatch* previous;
  };

 private:
  const Globals& g;
  std::array<outDatagram, capacity> out{};
  std::array<const Remote*, capacity> from{};
  std::size_t n = 0;
};

}  // namespace peer
