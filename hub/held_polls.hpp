// The fetch-state polls that the hub holds until their network's state changes: one thread and
// its io_context run every timer and every wake-up of the held polls, so that a held poll costs
// the hub a timer and a few hundred bytes, never a thread.
#pragma once

#include <thread>
#include <utility>  // Asio's awaitable.hpp uses std::exchange without it

#include "lib/webutil/asio.hpp"  // before the other Boost headers

namespace hub {

// pollWaits is the thread of the held polls; the App owns it. Polls live on its io_context:
// each is kept by its pending timer and goes when answered or when its request has gone.
class pollWaits {
 public:
  pollWaits();
  // Stops the thread; polls still held then are dropped unanswered (the server has closed their
  // connections before the App goes).
  ~pollWaits();
  pollWaits(const pollWaits&) = delete;
  pollWaits& operator=(const pollWaits&) = delete;

  boost::asio::io_context& Context() { return ioc; }

 private:
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

}  // namespace hub
