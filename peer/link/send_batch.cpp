/*
 * Gathers datagrams in fixed arrays and writes them in order when a further one finds them full or
 * the scope ends; a thread-local pointer leads to the open batch.
 */
#include "peer/link/send_batch.hpp"

#include "peer/link/remote.hpp"

namespace peer {

namespace {
thread_local sendBatch* openBatch = nullptr;
}  // namespace

sendBatch* sendBatch::current() { return openBatch; }

sendBatch::scope::scope(sendBatch& b) : batch(b), previous(openBatch) { openBatch = &b; }

sendBatch::scope::~scope() {
  batch.Flush();
  // Scopes can nest: this reopens the outer batch, or leaves none open after the outermost.
  openBatch = previous;
}

void sendBatch::Add(const Remote* sender, std::span<const std::uint8_t> b, lib::AddrPort addr) {
  if (n == capacity) Flush();
  out[n] = outDatagram{b, addr};
  from[n] = sender;
  ++n;
}

void sendBatch::Flush() {
  if (n == 0) return;
  std::array<sendResult, capacity> results{};
  const std::size_t count = n;
  n = 0;  // a slot's log line below must not find the batch still full
  // Either branch must put out[i]'s outcome in results[i], since the loop below blames from[i].
  if (g.SendUDPBatch) {
    g.SendUDPBatch(std::span(out).first(count), std::span(results).first(count));
  } else {
    for (std::size_t i = 0; i < count; ++i) results[i] = g.SendUDP(out[i].b, out[i].addr);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (results[i].err) from[i]->logf("Failed to send UDP packet: {}", results[i].err);
  }
}

}  // namespace peer
