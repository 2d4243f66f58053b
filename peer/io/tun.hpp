// The TUN interface: openInterface creates it, gives it the local peer's address in the
// network's /24, MTU 1200 and a transmit queue of 2048, brings it up, and returns the device as
// the node's tunDevice (one IP packet per read and per write, no packet-information prefix).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/base/error.hpp"
#include "peer/io/io.hpp"

namespace peer {

inline constexpr int interfaceMTU = 1200;
inline constexpr int interfaceTxQueueLen = 2048;

// createdInterface is a TUN interface that exists but has no address yet: start-up creates it
// before registering with the hub, so that a start that cannot have its interface (no
// privilege, the name taken) stops before the hub changes anything. Destroying it unused closes
// the device, and the kernel removes the interface.
class createdInterface {
 public:
  createdInterface() = default;
  createdInterface(createdInterface&& o) noexcept;
  createdInterface& operator=(createdInterface&& o) noexcept;
  ~createdInterface();
  bool Valid() const { return fd >= 0; }

 private:
  friend lib::Result<createdInterface> createInterface(std::string_view name);
  friend lib::Result<std::unique_ptr<tunDevice>> configureInterface(
      createdInterface dev, std::span<const std::uint8_t> network, std::uint8_t localIP);
  int fd = -1;
  char ifName[16] = {};  // the name the kernel gave the interface, with its terminator
};

// createInterface creates the TUN interface named name (steps up to the device's settings).
lib::Result<createdInterface> createInterface(std::string_view name);

// configureInterface gives a created interface its address, mask, MTU and queue length, brings
// it up and hands back the device.
lib::Result<std::unique_ptr<tunDevice>> configureInterface(createdInterface dev,
                                                           std::span<const std::uint8_t> network,
                                                           std::uint8_t localIP);

// openInterface configures the interface named name with network[0].network[1].network[2].localIP
// /24. Errors carry the failing step's text ("failed to set interface MTU: <system error>") with
// the system error attached as the cause; nothing is undone after a failure.
lib::Result<std::unique_ptr<tunDevice>> openInterface(std::span<const std::uint8_t> network,
                                                      std::uint8_t localIP, std::string_view name);

}  // namespace peer
