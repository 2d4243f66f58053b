// tcp_sink accepts one TCP connection on a port and copies everything it receives to standard
// output until the sender closes; the end-to-end tests hash what crossed the tunnel.
//
//   tcp_sink PORT
// It writes "listening" to standard error once the socket accepts connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tcp_sink PORT\n");
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) {
    std::fprintf(stderr, "tcp_sink: bad port %s\n", argv[1]);
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(ls, 1) != 0) {
    std::perror("tcp_sink: listen");
    return 1;
  }
  std::fprintf(stderr, "listening\n");
  int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    std::perror("tcp_sink: accept");
    return 1;
  }
  close(ls);
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = read(c, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("tcp_sink: read");
      return 1;
    }
    if (!writeAll(STDOUT_FILENO, buf.data(), static_cast<std::size_t>(n))) {
      std::perror("tcp_sink: write");
      return 1;
    }
  }
  close(c);
  return 0;
}
