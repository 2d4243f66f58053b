#include "peer/io/tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/os.hpp"

namespace peer {

namespace {

// The request numbers, spelled out: they are what the kernel's ABI fixes.
constexpr unsigned long reqTUNSETIFF = 0x400454CA;
constexpr unsigned long reqSIOCSIFMTU = 0x8922;
constexpr unsigned long reqSIOCSIFTXQLEN = 0x8943;
constexpr unsigned long reqSIOCSIFADDR = 0x8916;
constexpr unsigned long reqSIOCSIFNETMASK = 0x891C;
constexpr unsigned long reqSIOCGIFFLAGS = 0x8913;
constexpr unsigned long reqSIOCSIFFLAGS = 0x8914;

static_assert(reqTUNSETIFF == TUNSETIFF && reqSIOCSIFMTU == SIOCSIFMTU &&
              reqSIOCSIFTXQLEN == SIOCSIFTXQLEN && reqSIOCSIFADDR == SIOCSIFADDR &&
              reqSIOCSIFNETMASK == SIOCSIFNETMASK && reqSIOCGIFFLAGS == SIOCGIFFLAGS &&
              reqSIOCSIFFLAGS == SIOCSIFFLAGS);

constexpr short tunFlags = IFF_TUN | IFF_NO_PI;  // 0x1001
constexpr short upFlags = IFF_UP | IFF_RUNNING;  // 0x41
constexpr const char* deviceName = "tun";        // the device's name in error texts

// fdCloser closes a descriptor that openInterface has not handed on.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

lib::Error sysErr(std::string_view context) { return lib::Error::Wrap(context, lib::Errno(errno)); }

// opErr is the error of a failed read, write or close of the device: "read tun: <reason>".
lib::Error opErr(std::string_view op, int errnum) {
  return lib::Error::Wrap(fmt::format("{} {}", op, deviceName), lib::Errno(errnum));
}

inline constexpr lib::Sentinel errFileClosed{"file already closed"};

// tunFile is the open TUN device. The interface reader reads it and the UDP reader writes it at
// the same time; both are plain system calls on the one descriptor.
class tunFile final : public tunDevice {
 public:
  explicit tunFile(int f) : fd(f) {}
  ~tunFile() override { (void)Close(); }

  lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      lib::Result<std::optional<std::size_t>> r = TryRead(buf);
      if (!r.ok()) return r.error();
      if (*r) return **r;
      // The descriptor does not block, so that TryRead can look; Read waits here instead.
      pollfd p{.fd = fd.load(std::memory_order_relaxed), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return opErr("read", errno);
    }
  }

  lib::Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buf) override {
    const int f = fd.load(std::memory_order_relaxed);
    if (f < 0) return lib::Error::Wrap(fmt::format("read {}", deviceName), errFileClosed);
    for (;;) {
      const ssize_t n = ::read(f, buf.data(), buf.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      if (errno != EINTR) return opErr("read", errno);
    }
  }

  lib::Error Write(std::span<const std::uint8_t> packet) override {
    const int f = fd.load(std::memory_order_relaxed);
    if (f < 0) return lib::Error::Wrap(fmt::format("write {}", deviceName), errFileClosed);
    for (;;) {
      // The device takes one packet per write, whole or not at all.
      if (::write(f, packet.data(), packet.size()) >= 0) return {};
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only a full send buffer refuses a write on the non-blocking descriptor: wait, as a
        // blocking write would.
        pollfd p{.fd = f, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      if (errno != EINTR) return opErr("write", errno);
    }
  }

  lib::Error Close() override {
    const int f = fd.exchange(-1);
    if (f < 0) return lib::Error::Wrap(fmt::format("close {}", deviceName), errFileClosed);
    if (::close(f) != 0) return opErr("close", errno);
    return {};
  }

 private:
  std::atomic<int> fd;
};

void putIPv4(sockaddr& out, const std::uint8_t (&ip)[4]) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = 0;
  std::memcpy(&sin.sin_addr, ip, 4);
  static_assert(sizeof sin <= sizeof out);
  std::memcpy(&out, &sin, sizeof sin);
}

}  // namespace

createdInterface::createdInterface(createdInterface&& o) noexcept : fd(std::exchange(o.fd, -1)) {
  std::memcpy(ifName, o.ifName, sizeof ifName);
}

createdInterface& createdInterface::operator=(createdInterface&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    std::memcpy(ifName, o.ifName, sizeof ifName);
  }
  return *this;
}

createdInterface::~createdInterface() {
  if (fd >= 0) ::close(fd);
}

lib::Result<createdInterface> createInterface(std::string_view name) {
  // Non-blocking, so that the interface reader can take the packets queued behind the one it
  // waited for; the device's Read still waits.
  fdCloser dev{::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (dev.fd < 0) return sysErr("failed to open TUN device");

  // The request holds the name with its terminating zero in IFNAMSIZ (16) bytes.
  if (name.size() >= IFNAMSIZ) {
    return lib::Error::Wrap("failed to create new TUN interface request", lib::Errno(EINVAL));
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = tunFlags;
  if (::ioctl(dev.fd, reqTUNSETIFF, &ifr) != 0) return sysErr("failed to set TUN device settings");
  // The kernel wrote back the name it gave the interface; every later request uses it.
  createdInterface out;
  static_assert(sizeof out.ifName == IFNAMSIZ);
  std::memcpy(out.ifName, ifr.ifr_name, IFNAMSIZ);
  out.ifName[IFNAMSIZ - 1] = 0;
  out.fd = dev.release();
  return out;
}

lib::Result<std::unique_ptr<tunDevice>> configureInterface(createdInterface created,
                                                           std::span<const std::uint8_t> network,
                                                           std::uint8_t localIP) {
  if (network.size() != 4) {
    return lib::Errorf("expected network to be 4 bytes, got {}", network.size());
  }
  if (!created.Valid()) return lib::Error::New("interface not created");
  fdCloser dev{std::exchange(created.fd, -1)};
  const char* ifName = created.ifName;
  const auto request = [&] {
    ifreq r{};
    std::memcpy(r.ifr_name, ifName, IFNAMSIZ);
    return r;
  };

  fdCloser sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return sysErr("failed to open socket");

  ifreq mtu = request();
  mtu.ifr_mtu = interfaceMTU;
  if (::ioctl(sock.fd, reqSIOCSIFMTU, &mtu) != 0) return sysErr("failed to set interface MTU");

  ifreq qlen = request();
  qlen.ifr_qlen = interfaceTxQueueLen;
  if (::ioctl(sock.fd, reqSIOCSIFTXQLEN, &qlen) != 0) {
    return sysErr("failed to set interface queue length");
  }

  // The fourth network byte is not used: the interface address is the /24 prefix and localIP.
  const std::uint8_t addr[4] = {network[0], network[1], network[2], localIP};
  ifreq ip = request();
  putIPv4(ip.ifr_addr, addr);
  if (::ioctl(sock.fd, reqSIOCSIFADDR, &ip) != 0) return sysErr("failed to set interface IP");

  const std::uint8_t mask[4] = {255, 255, 255, 0};
  ifreq nm = request();
  putIPv4(nm.ifr_netmask, mask);
  if (::ioctl(sock.fd, reqSIOCSIFNETMASK, &nm) != 0) return sysErr("failed to set interface mask");

  ifreq flags = request();
  if (::ioctl(sock.fd, reqSIOCGIFFLAGS, &flags) != 0) {
    return sysErr("failed to get interface flags");
  }
  flags.ifr_flags = static_cast<short>(flags.ifr_flags | upFlags);
  if (::ioctl(sock.fd, reqSIOCSIFFLAGS, &flags) != 0) return sysErr("failed to set interface up");

  return std::unique_ptr<tunDevice>(std::make_unique<tunFile>(dev.release()));
}

lib::Result<std::unique_ptr<tunDevice>> openInterface(std::span<const std::uint8_t> network,
                                                      std::uint8_t localIP, std::string_view name) {
  if (network.size() != 4) {
    return lib::Errorf("expected network to be 4 bytes, got {}", network.size());
  }
  lib::Result<createdInterface> created = createInterface(name);
  if (!created.ok()) return created.error();
  return configureInterface(std::move(*created), network, localIP);
}

}  // namespace peer
