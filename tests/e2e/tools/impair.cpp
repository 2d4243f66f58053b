// impair is a 1:1 UDP relay between two tunnel nodes that loses, duplicates and reorders
// datagrams, for the end-to-end fault tests (the kernel of the test machines has no netem).
//
//   impair SEED DROP DUP REORDER LISTEN1 TARGET1 LISTEN2 TARGET2
//
// Addresses are IPv4 ADDR:PORT; DROP, DUP and REORDER are per mille. A datagram received on
// LISTEN1 leaves from the socket on LISTEN2 towards TARGET2, and one received on LISTEN2 leaves
// from LISTEN1 towards TARGET1; so node A, told that B lives at LISTEN1, sees B's datagrams come
// from there, and B sees A's come from LISTEN2. Each datagram is dropped with probability DROP;
// one that is kept is sent twice with probability DUP, and held back behind the next datagram
// of its direction with probability REORDER (a held datagram goes out after at most 20 ms
// anyway). The decisions come from one generator per direction seeded with SEED, so the n-th
// datagram of a direction always meets the same fate.
//
// Every second it prints one line per direction: "1to2 in N dropped N duplicated N reordered N
// data N", where data counts the distinct data datagrams (stream byte 1) it delivered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

bool parseAddr(const std::string& s, sockaddr_in& out) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int boundSocket(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using clock = std::chrono::steady_clock;

struct direction {
  direction(const char* n, int from, int to, const sockaddr_in& t, std::uint64_t seed)
      : name(n), in(from), out(to), target(t), rng(seed) {}

  const char* name;
  int in;              // the socket it reads from
  int out;             // the socket it sends from
  sockaddr_in target;  // where it sends to
  std::mt19937_64 rng;
  std::uniform_int_distribution<int> permille{0, 999};
  std::string held;  // a datagram held back, or empty
  clock::time_point heldSince{};
  std::uint64_t received = 0, dropped = 0, duplicated = 0, reordered = 0, data = 0;

  void send(const std::string& d) {
    ::sendto(out, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }

  void deliver(const std::string& d) {
    send(d);
    if (d.size() > 1 && d[1] == 1) ++data;
  }

  void flushHeld() {
    if (held.empty()) return;
    deliver(held);
    held.clear();
  }

  void handle(const std::string& d, int drop, int dup, int reorder) {
    ++received;
    // Three draws per datagram whatever happens, so that the fates stay in step with the count.
    const int rDrop = permille(rng), rDup = permille(rng), rReorder = permille(rng);
    if (rDrop < drop) {
      ++dropped;
      return;
    }
    if (held.empty() && rReorder < reorder) {
      ++reordered;
      held = d;
      heldSince = clock::now();
      return;
    }
    deliver(d);
    if (rDup < dup) {
      ++duplicated;
      send(d);
    }
    flushHeld();
  }

  void print() const {
    std::printf("%s in %llu dropped %llu duplicated %llu reordered %llu data %llu\n", name,
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(duplicated),
                static_cast<unsigned long long>(reordered), static_cast<unsigned long long>(data));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: impair SEED DROP DUP REORDER LISTEN1 TARGET1 LISTEN2 TARGET2\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const int drop = std::atoi(argv[2]), dup = std::atoi(argv[3]), reorder = std::atoi(argv[4]);
  sockaddr_in listen1{}, target1{}, listen2{}, target2{};
  if (!parseAddr(argv[5], listen1) || !parseAddr(argv[6], target1) ||
      !parseAddr(argv[7], listen2) || !parseAddr(argv[8], target2)) {
    std::fprintf(stderr, "impair: bad address\n");
    return 2;
  }
  const int s1 = boundSocket(listen1), s2 = boundSocket(listen2);
  if (s1 < 0 || s2 < 0) {
    std::perror("impair: bind");
    return 1;
  }
  direction dirs[2] = {direction("1to2", s1, s2, target2, seed),
                       direction("2to1", s2, s1, target1, seed + 1)};
  std::printf("impair: forwarding\n");
  auto lastPrint = clock::now();
  std::string buf(65536, '\0');
  for (;;) {
    pollfd fds[2] = {{.fd = s1, .events = POLLIN, .revents = 0},
                     {.fd = s2, .events = POLLIN, .revents = 0}};
    ::poll(fds, 2, 5);
    const auto now = clock::now();
    for (int i = 0; i < 2; ++i) {
      direction& d = dirs[i];
      if (fds[i].revents & POLLIN) {
        // Drain what is queued, a bounded batch at a time, so neither direction starves.
        for (int n = 0; n < 64; ++n) {
          const ssize_t got = ::recv(d.in, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got < 0) break;
          d.handle(buf.substr(0, static_cast<std::size_t>(got)), drop, dup, reorder);
        }
      }
      if (!d.held.empty() && now - d.heldSince > std::chrono::milliseconds(20)) d.flushHeld();
    }
    if (now - lastPrint >= std::chrono::seconds(1)) {
      lastPrint = now;
      dirs[0].print();
      dirs[1].print();
    }
  }
}
