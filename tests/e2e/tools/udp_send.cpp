// udp_send sends one UDP datagram whose payload is given in hex, for the end-to-end tests that
// put captured (or altered) tunnel datagrams back on the wire.
//
//   udp_send ADDR PORT HEX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit, so a caller must test the sign
// before combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to out without clearing it. When a bad pair is met, the bytes decoded before it stay in
// out. Empty input succeeds and appends nothing, so main tests for that itself.
bool decodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: udp_send ADDR PORT HEX\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  // "80x" stops at the x and fails the *end test; an empty port parses as 0 and fails the range
  // test.
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || *end != '\0' || port <= 0 || port > 65535) {
    std::fprintf(stderr, "udp_send: bad address %s port %s\n", argv[1], argv[2]);
    return 2;
  }
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string payload;
  if (!decodeHex(argv[3], payload) || payload.empty()) {
    std::fprintf(stderr, "udp_send: payload is not hex\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("udp_send: socket");
    return 1;
  }
  ssize_t n =
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(payload.size())) {
    // Reported before close, which may change errno.
    std::perror("udp_send: sendto");
    close(fd);
    return 1;
  }
  close(fd);
  return 0;
}
