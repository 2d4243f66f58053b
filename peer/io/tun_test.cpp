/*
 * Checks openInterface and the device it returns against the real kernel. Argument errors are
 * tried in the test process itself; the tests that create interfaces run inside
 * peertest::inPrivateNetns and are skipped without root and /dev/net/tun. A body run there hands
 * back its findings as one string, which the test expects to be empty. Settings are read back with
 * ifreqOf, independently of the device object, and openedFd looks up the device's descriptor under
 * /proc/self/fd for polling and flag checks.
 */
#include "peer/io/tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/os.hpp"
#include "peer/io/iotest/netns.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// ifreqOf asks the kernel one SIOCGIF* question about interface name.
bool ifreqOf(const char* name, unsigned long req, ifreq& out) {
  // The socket is only a handle for the interface ioctl; nothing is sent through it.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  out = ifreq{};
  // out was zeroed just before, so copying at most IFNAMSIZ - 1 bytes leaves a terminating zero
  // even for the longest name.
  std::strncpy(out.ifr_name, name, IFNAMSIZ - 1);
  const bool ok = s >= 0 && ::ioctl(s, req, &out) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

std::string ipv4Of(const sockaddr& sa) {
  sockaddr_in sin{};
  std::memcpy(&sin, &sa, sizeof sin);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
  return buf;
}

// The Internet checksum: big-endian 16-bit words are added, carries above 16 bits are folded back
// in, and the result is inverted. A sum of 0x12345 folds to 0x2345 + 1 = 0x2346 and gives 0xDCB9.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// echoRequest is an IPv4 ICMP echo request from src to dst with a 32-byte payload.
bytes echoRequest(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) {
  bytes p(20 + 8 + 32, 0);
  p[0] = 0x45;
  // The total length is a 16-bit field at bytes 2 and 3; 60 fits the low byte, so byte 2 stays
  // zero.
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Both checksums must be taken while their own fields are still zero, and after every byte they
  // cover is set. This one covers the 20-byte IP header, the later one the 40 bytes of ICMP header
  // and payload.
  const std::uint16_t hc = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(hc >> 8), p[11] = static_cast<std::uint8_t>(hc);
  p[20] = 8;                   // echo request
  p[24] = 0x12, p[25] = 0x34;  // identifier
  p[27] = 1;                   // sequence
  for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  const std::uint16_t ic = checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<std::uint8_t>(ic >> 8), p[23] = static_cast<std::uint8_t>(ic);
  return p;
}

// readMatching reads packets from the device until one satisfies want (the host may send
// packets of its own into a new interface), giving up after 20 packets.
bool readMatching(peer::tunDevice& dev, int fd, bytes& got,
                  const std::function<bool(const bytes&)>& want) {
  for (int i = 0; i < 20; ++i) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Read waits without limit, so poll bounds the wait first: 2 seconds per packet, hence about
    // 40 seconds at worst for 20 packets that do not match.
    if (::poll(&p, 1, 2000) != 1) return false;
    std::array<std::uint8_t, 8192> buf{};
    lib::Result<std::size_t> n = dev.Read(buf);
    if (!n.ok()) return false;
    // got is cut to the length read, so callers can take got.size() as the packet length. After a
    // false return it may hold the last packet that did not match.
    got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (want(got)) return true;
  }
  return false;
}

// openedFd finds the descriptor of /dev/net/tun that openInterface left open in this process.
int openedFd() {
  // Starts above the three standard descriptors and returns the lowest match, so a caller should
  // have just one TUN device open.
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64] = {}, target[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator; the zeroed buffer and the size less one supply it.
    if (::readlink(link, target, sizeof target - 1) > 0 && std::string(target) == "/dev/net/tun") {
      return fd;
    }
  }
  return -1;
}

// Opening the device node alone creates no interface, that takes TUNSETIFF, so this probe leaves
// nothing behind.
bool canOpenTunDevice() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(openInterface, RejectsBadArgumentsBeforeTouchingTheSystem) {
  const bytes net3 = {10, 1, 2}, net16(16, 10), net4 = {10, 1, 2, 0};
  struct row {
    std::string name;
    const bytes& network;
    std::string ifName;
    std::string want;
    const lib::Sentinel* cause;
    bool needsDevice;  // the name is checked only after the device is open
  };
  // The name must fit IFNAMSIZ (16) bytes with its terminator, so 16 characters is the shortest
  // length refused. A null cause marks the errors that carry no system error.
  const row rows[] = {
      {"3-byte network", net3, "zarn0", "expected network to be 4 bytes, got 3", nullptr, false},
      {"16-byte network", net16, "zarn0", "expected network to be 4 bytes, got 16", nullptr, false},
      {"16-byte name", net4, "zarn-16-bytes-xx",
       "failed to create new TUN interface request: invalid argument", &lib::Errno(EINVAL), true},
      {"40-byte name", net4, std::string(40, 'n'),
       "failed to create new TUN interface request: invalid argument", &lib::Errno(EINVAL), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needsDevice && !canOpenTunDevice()) {
      GTEST_LOG_(INFO) << "no /dev/net/tun here; row skipped";
      continue;
    }
    lib::Result<std::unique_ptr<peer::tunDevice>> dev = peer::openInterface(r.network, 7, r.ifName);
    ASSERT_THAT(dev, testing::Not(basetest::IsOk()));
    EXPECT_EQ(dev.error().Text(), r.want);
    if (r.cause) {
      EXPECT_THAT(dev, basetest::ErrorIs(*r.cause));
    }
  }
  // The long-name rows fail after the device has been opened, so this shows that the error path
  // closes it.
  EXPECT_EQ(openedFd(), -1) << "a failed openInterface left the device open";
}

// Skipping in SetUp keeps the test body from running, so the tests below can take root and the
// device for granted.
class openInterfaceNetns : public testing::Test {
 protected:
  void SetUp() override {
    if (!peertest::canUsePrivateNetns() || !canOpenTunDevice()) {
      GTEST_SKIP() << "needs root and /dev/net/tun for a private network namespace";
    }
  }
};

TEST_F(openInterfaceNetns, ConfiguresAddressMaskMTUQueueAndFlags) {
  struct row {
    std::string name;
    bytes network;
    std::uint8_t localIP;
    std::string ifName;
    std::string wantAddr;
  };
  // Fifteen characters is the longest name that fits with its terminator. In the second row the
  // network's last byte, 9, must not show up: the address is 10.1.2 followed by localIP 7.
  const row rows[] = {
      {"15-byte name", {10, 1, 2, 0}, 7, "zarn-15-bytes-x", "10.1.2.7"},
      {"fourth network byte unused", {10, 1, 2, 9}, 7, "lab1", "10.1.2.7"},
      {"byte 255", {192, 168, 40, 0}, 254, "t", "192.168.40.254"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string found = peertest::inPrivateNetns([&] {
      peertest::problems pr;
      lib::Result<std::unique_ptr<peer::tunDevice>> dev =
          peer::openInterface(r.network, r.localIP, r.ifName);
      if (!dev.ok()) return "openInterface: " + dev.error().Text();
      const char* n = r.ifName.c_str();
      // The answers share one union inside ifreq, so each must be compared before the next ifreqOf
      // call overwrites q.
      ifreq q{};
      if (!ifreqOf(n, SIOCGIFADDR, q)) return std::string("no address");
      pr.eq(ipv4Of(q.ifr_addr), r.wantAddr, "address");
      if (!ifreqOf(n, SIOCGIFNETMASK, q)) return std::string("no mask");
      pr.eq(ipv4Of(q.ifr_netmask), std::string("255.255.255.0"), "mask");
      if (!ifreqOf(n, SIOCGIFMTU, q)) return std::string("no MTU");
      pr.eq(q.ifr_mtu, 1200, "MTU");
      if (!ifreqOf(n, SIOCGIFTXQLEN, q)) return std::string("no queue length");
      pr.eq(q.ifr_qlen, 2048, "queue length");
      if (!ifreqOf(n, SIOCGIFFLAGS, q)) return std::string("no flags");
      // Only the two requested bits are compared, since the kernel sets other flags on a TUN
      // interface as well.
      pr.eq(q.ifr_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING, "flags");
      const int fd = openedFd();
      if (fd < 0) return std::string("device not open");
      // A descriptor inherited across exec would keep the interface alive after this process had
      // closed its own.
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) pr.add("device not close-on-exec");
      return pr.out;
    });
    EXPECT_EQ(found, "");
  }
}

TEST_F(openInterfaceNetns, PacketsPassWholeWithoutPrefix) {
  const std::string found = peertest::inPrivateNetns([] {
    // The host's own IPv6 chatter would be read from the interface too.
    (void)peertest::shell("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6");
    peertest::problems pr;
    lib::Result<std::unique_ptr<peer::tunDevice>> dev =
        peer::openInterface(bytes{10, 1, 2, 0}, 7, "zarn1");
    if (!dev.ok()) return "openInterface: " + dev.error().Text();
    const int fd = openedFd();

    // A datagram the host routes to a neighbour comes out as one IPv4 packet.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, "10.1.2.8", &to.sin_addr);
    // sizeof payload counts the terminating zero: 19 bytes, which makes a packet of 20 + 8 + 19 =
    // 47.
    const char payload[] = "through the tunnel";
    if (::sendto(s, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      return fmt::format("sendto: {}", std::strerror(errno));
    }
    ::close(s);
    bytes got;
    if (!readMatching(**dev, fd, got, [](const bytes& p) { return p[0] >> 4 == 4; })) {
      return std::string("no IPv4 packet read from the interface");
    }
    // 0x45 means version 4 and a header of five 32-bit words. With a packet-information prefix the
    // first byte would be 0 instead.
    pr.eq(int{got[0]}, 0x45, "first byte");
    pr.eq(got.size(), 20 + 8 + sizeof payload, "length");
    pr.eq(fmt::format("{}", fmt::join(got.begin() + 16, got.begin() + 20, ".")),
          std::string("10.1.2.8"), "destination");
    pr.eq(fmt::format("{}", fmt::join(got.begin() + 12, got.begin() + 16, ".")),
          std::string("10.1.2.7"), "source");

    // A packet written to the interface reaches the host, whose answer is read back.
    const bytes ping = echoRequest({10, 1, 2, 8}, {10, 1, 2, 7});
    if (lib::Error err = (*dev)->Write(ping)) return "Write: " + err.Text();
    // Accepts an ICMP packet (protocol byte 9 is 1) of type 0, echo reply. The size test comes
    // first because it guards the access to p[20].
    if (!readMatching(**dev, fd, got, [](const bytes& p) {
          return p.size() >= 28 && p[0] >> 4 == 4 && p[9] == 1 && p[20] == 0;
        })) {
      return pr.out + "; no echo reply read from the interface";
    }
    // An echo reply returns the request's payload, so both packets are 60 bytes long.
    pr.eq(got.size(), ping.size(), "reply length");
    pr.eq(fmt::format("{}", fmt::join(got.begin() + 16, got.begin() + 20, ".")),
          std::string("10.1.2.8"), "reply destination");

    // Nothing else is queued: a look does not wait.
    std::array<std::uint8_t, 8192> more{};
    // An empty optional means no packet is waiting, which is distinct from an error; Read would
    // block here for good.
    lib::Result<std::optional<std::size_t>> none = (*dev)->TryRead(more);
    if (!none.ok() || none->has_value()) pr.add("TryRead found a packet or failed");

    if (lib::Error err = (*dev)->Close()) pr.add("Close: " + err.Text());
    std::array<std::uint8_t, 64> buf{};
    // Close left -1 in place of the descriptor, so Read fails on that check before any system call
    // and cannot touch a reused descriptor number.
    lib::Result<std::size_t> closed = (*dev)->Read(buf);
    if (closed.ok()) {
      pr.add("read after close succeeded");
    } else {
      pr.eq(closed.error().Text(), std::string("read tun: file already closed"),
            "read after close");
    }
    return pr.out;
  });
  EXPECT_EQ(found, "");
}

TEST_F(openInterfaceNetns, SystemErrorsStayAttached) {
  struct row {
    std::string name;
    std::function<std::string()> before;  // runs in the child before openInterface
    std::string want;
    int errnum;
    // Where the host keeps /dev/net/tun to root alone (mode 0600, not Debian's 0666), an
    // unprivileged open is refused before any setting.
    std::string wantWithoutDevice = {};
    int errnumWithoutDevice = 0;
  };
  std::unique_ptr<peer::tunDevice> holder;
  const row rows[] = {
      {"unprivileged",
       [] {
         // Without the right to configure interfaces the kernel refuses the request.
         return ::setresuid(65534, 65534, 65534) == 0 ? std::string()
                                                      : std::string("setresuid failed");
       },
       "failed to set TUN device settings: operation not permitted", EPERM,
       "failed to open TUN device: permission denied", EACCES},
      {"name taken by an open interface",
       [&holder] {
         lib::Result<std::unique_ptr<peer::tunDevice>> first =
             peer::openInterface(bytes{10, 1, 2, 0}, 1, "zarn2");
         if (!first.ok()) return first.error().Text();
         // The first device has to outlive this function: destroying it would close the
         // descriptor, the kernel would remove the interface, and the name would be free again.
         holder = std::move(*first);
         return std::string();
       },
       "failed to set TUN device settings: device or resource busy", EBUSY},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string found = peertest::inPrivateNetns([&] {
      // before runs inside the namespace, not ahead of it, because the first row gives up the root
      // rights needed to set one up.
      if (std::string err = r.before(); !err.empty()) return err;
      lib::Result<std::unique_ptr<peer::tunDevice>> dev =
          peer::openInterface(bytes{10, 1, 2, 0}, 7, "zarn2");
      if (dev.ok()) return std::string("opened");
      // access judges by the real user ID, which setresuid changed too, so it answers for the
      // unprivileged user. Only that row has an alternative error.
      const bool noDevice =
          !r.wantWithoutDevice.empty() && ::access("/dev/net/tun", R_OK | W_OK) != 0;
      const std::string& want = noDevice ? r.wantWithoutDevice : r.want;
      const int errnum = noDevice ? r.errnumWithoutDevice : r.errnum;
      peertest::problems pr;
      pr.eq(dev.error().Text(), want, "error");
      // The text alone could match without a cause; Is checks that the errno itself is attached.
      if (!dev.error().Is(lib::Errno(errnum))) pr.add("cause not attached");
      return pr.out;
    });
    EXPECT_EQ(found, "");
  }
}

}  // namespace
