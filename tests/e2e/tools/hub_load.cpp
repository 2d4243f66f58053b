// hub_load puts a hub under load for a fixed time and reports what it answered:
//
//   hub_load HOST:PORT SECONDS POLLERS IDLE KEYFILE [PAUSE_MS]
//
// POLLERS keep-alive HTTP/1.1 connections each send "GET /peer/fetch-state/" with basic
// authentication (an empty user name and a key from KEYFILE, one key a line, taken in turn), read
// the answer and send the next PAUSE_MS later (default 0: at once). They all come from the
// target's own address, as nodes behind one NAT router, each opened once the one before has its
// first answer (the server counts a connection without credentials against its address until
// then). IDLE further connections are opened and held without a byte sent, idlePerAddress from
// each of the loopback addresses 127.0.1.1, 127.0.1.2, ..., as that many clients would (fewer
// than three quarters of the hub's default limit per address, from where it closes idle
// connections sooner). Beside them a probe fetches "GET /sign-in/" on a fresh
// connection every 100 ms, as a browser that keeps its session cookie, and times each answer from
// connect to its last byte. The first rampSeconds, while the server accepts the burst of new
// connections, are reported apart from the SECONDS of the run that follow them.
//
// At the end it prints one "key value" line per figure (statuses, errors, idle connections the
// server closed, probe latencies) and exits 0, or 1 when any answer was not 200, a connection
// failed or an idle one was closed early. Every loop ends after SECONDS; it targets only the
// address given (the tests give a loopback address).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/encoding.hpp"

namespace {

using clk = std::chrono::steady_clock;

constexpr int rampSeconds = 2;
constexpr int idlePerAddress = 40;

// base64 is the standard base64 of text's bytes.
std::string base64(const std::string& text) {
  return lib::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// response is what a client reads: the status and whether the server will close after it.
struct response {
  int status = 0;
  bool closes = false;
  std::string setCookie;
};

// parseResponse finds one complete answer at the start of buf; it returns how many bytes it
// took, or nothing while the answer is incomplete. A malformed head gives status -1.
std::optional<std::size_t> parseResponse(const std::string& buf, response& out) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  out = response{};
  if (buf.compare(0, 9, "HTTP/1.1 ") != 0 || end < 12) {
    out.status = -1;
    return buf.size();
  }
  out.status = std::atoi(buf.c_str() + 9);
  std::size_t length = 0;
  std::size_t pos = buf.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = buf.find("\r\n", pos);
    std::string line = buf.substr(pos, eol - pos);
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) == 0)
      length = std::strtoull(line.c_str() + 15, nullptr, 10);
    if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos) {
      out.closes = true;
    }
    if (lower.rfind("set-cookie:", 0) == 0) {
      std::string v = line.substr(11);
      v.erase(0, v.find_first_not_of(' '));
      out.setCookie = v.substr(0, v.find(';'));
    }
    pos = eol + 2;
  }
  if (buf.size() < end + 4 + length) return std::nullopt;
  return end + 4 + length;
}

// connectTo connects to addr, from the source address from unless it is 0.
int connectTo(const sockaddr_in& addr, bool nonBlocking, in_addr_t from = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from != 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = from;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// stats are the figures of the run; the probe thread and the main loop both add to them.
struct stats {
  std::mutex mu;
  std::map<int, long> statuses;  // of the pollers
  std::map<int, long> probeStatuses;
  long connectErrors = 0;
  long readErrors = 0;    // a reset or an end inside an answer
  long serverCloses = 0;  // keep-alive connections the server ended between answers
  long idleClosed = 0;
  std::vector<double> probeMillis;
  std::vector<double> probeAt;     // seconds since the start of the run, per probe
  std::vector<double> rampMillis;  // the probes while the connections were being set up
};

// poller is one keep-alive client of the main loop.
struct poller {
  int fd = -1;
  std::string request;
  std::string in;
  std::size_t sent = 0;
  bool idle = false;      // an idle connection: never writes
  clk::time_point due{};  // when a paused poller sends its next request
  bool waiting = false;   // paused, out of the epoll set's write interest
  bool answered = false;  // has had an answer: the next poller may open
  in_addr_t from = 0;     // the source address of an idle connection
};

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// probeOnce fetches the sign-in page on a fresh blocking connection with a 2 s limit.
void probeOnce(const sockaddr_in& addr, const std::string& host, std::string& cookie, stats& st,
               clk::time_point start) {
  auto t0 = clk::now();
  int fd = connectTo(addr, false);
  if (fd < 0) {
    std::lock_guard lock(st.mu);
    ++st.connectErrors;
    return;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /sign-in/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n";
  std::string buf;
  response resp;
  bool ok = writeAll(fd, req);
  while (ok) {
    if (parseResponse(buf, resp)) break;
    char tmp[16384];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      ok = false;
      break;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  close(fd);
  double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
  std::lock_guard lock(st.mu);
  if (!ok) {
    ++st.readErrors;
    return;
  }
  if (!resp.setCookie.empty()) cookie = resp.setCookie;
  ++st.probeStatuses[resp.status];
  const double at = std::chrono::duration<double>(t0 - start).count();
  if (at < rampSeconds) {
    st.rampMillis.push_back(ms);
    return;
  }
  st.probeMillis.push_back(ms);
  st.probeAt.push_back(at);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: hub_load HOST:PORT SECONDS POLLERS IDLE KEYFILE [PAUSE_MS]\n");
    return 2;
  }
  std::string target = argv[1];
  std::size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "hub_load: bad address %s\n", argv[1]);
    return 2;
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
  const int seconds = std::atoi(argv[2]);
  const int pollers = std::atoi(argv[3]);
  const int idleCount = std::atoi(argv[4]);
  const auto pause = std::chrono::milliseconds(argc == 7 ? std::atoi(argv[6]) : 0);
  std::vector<std::string> keys;
  {
    std::ifstream f(argv[5]);
    for (std::string line; std::getline(f, line);) {
      if (!line.empty()) keys.push_back(line);
    }
  }
  if (seconds <= 0 || pollers < 0 || idleCount < 0 || keys.empty()) {
    std::fprintf(stderr, "hub_load: bad arguments (or no keys in %s)\n", argv[5]);
    return 2;
  }

  // Every connection is a descriptor: the soft limit goes up to the hard one.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  stats st;
  const auto start = clk::now();
  const auto deadline = start + std::chrono::seconds(rampSeconds + seconds);
  std::atomic<bool> done{false};

  std::thread probe([&] {
    std::string cookie;
    auto next = clk::now();
    while (clk::now() < deadline) {
      probeOnce(addr, target, cookie, st, start);
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    done = true;
  });

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<poller> conns(static_cast<std::size_t>(pollers + idleCount));
  auto open = [&](std::size_t i) {
    poller& c = conns[i];
    c.fd = connectTo(addr, true, c.from);
    c.in.clear();
    c.waiting = false;
    c.sent = 0;
    if (c.fd < 0) {
      std::lock_guard lock(st.mu);
      ++st.connectErrors;
      return;
    }
    epoll_event ev{};
    ev.events = c.idle ? EPOLLIN | EPOLLRDHUP : EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  auto drop = [&](std::size_t i) {
    epoll_ctl(ep, EPOLL_CTL_DEL, conns[i].fd, nullptr);
    close(conns[i].fd);
    conns[i].fd = -1;
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    poller& c = conns[i];
    c.idle = i >= static_cast<std::size_t>(pollers);
    c.request = "GET /peer/fetch-state/ HTTP/1.1\r\nHost: " + target + "\r\nAuthorization: Basic " +
                base64(":" + keys[i % keys.size()]) + "\r\n\r\n";
    if (c.idle) {
      const std::size_t k = (i - static_cast<std::size_t>(pollers)) / idlePerAddress;
      c.from = htonl((127u << 24) | (1u << 8) | static_cast<std::uint32_t>(1 + k % 254));
      open(i);
    }
  }
  std::size_t nextPoller = 0;  // the first poller not opened yet
  if (pollers > 0) open(nextPoller++);

  std::vector<epoll_event> events(256);
  while (clk::now() < deadline) {
    int n =
        epoll_wait(ep, events.data(), static_cast<int>(events.size()), pause.count() > 0 ? 1 : 100);
    for (int k = 0; k < n; ++k) {
      std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
      poller& c = conns[i];
      if (c.fd < 0) continue;
      std::uint32_t what = events[static_cast<std::size_t>(k)].events;
      if (c.idle) {
        // An idle connection that becomes readable was closed (or answered) by the server.
        std::lock_guard lock(st.mu);
        ++st.idleClosed;
        drop(i);
        continue;
      }
      if ((what & EPOLLOUT) && c.sent < c.request.size()) {
        ssize_t w = write(c.fd, c.request.data() + c.sent, c.request.size() - c.sent);
        if (w < 0 && errno != EAGAIN) {
          {
            std::lock_guard lock(st.mu);
            ++st.connectErrors;
          }
          drop(i);
          open(i);
          continue;
        }
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        if (c.sent == c.request.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        char tmp[65536];
        ssize_t r = read(c.fd, tmp, sizeof tmp);
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) {
          std::lock_guard lock(st.mu);
          if (c.in.empty() && c.sent == 0) {
            ++st.serverCloses;
          } else {
            ++st.readErrors;
          }
          drop(i);
          open(i);
          continue;
        }
        c.in.append(tmp, static_cast<std::size_t>(r));
        response resp;
        auto used = parseResponse(c.in, resp);
        if (!used) continue;
        {
          std::lock_guard lock(st.mu);
          ++st.statuses[resp.status];
        }
        c.in.erase(0, *used);
        if (!c.answered) {
          c.answered = true;
          if (nextPoller < static_cast<std::size_t>(pollers)) open(nextPoller++);
        }
        if (resp.closes || resp.status < 0) {
          drop(i);
          open(i);
          continue;
        }
        c.sent = 0;
        if (pause.count() > 0) {
          c.waiting = true;
          c.due = clk::now() + pause;
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
    }
    if (pause.count() > 0) {
      const auto now = clk::now();
      for (std::size_t i = 0; i < static_cast<std::size_t>(pollers); ++i) {
        poller& c = conns[i];
        if (!c.waiting || c.fd < 0 || c.due > now) continue;
        c.waiting = false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
    }
  }
  probe.join();
  long open_idle = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].fd >= 0) {
      if (conns[i].idle) ++open_idle;
      close(conns[i].fd);
    }
  }
  close(ep);

  std::lock_guard lock(st.mu);
  long requests = 0, bad = 0;
  for (auto [status, count] : st.statuses) {
    std::printf("status_%d %ld\n", status, count);
    requests += count;
    if (status != 200) bad += count;
  }
  for (auto [status, count] : st.probeStatuses) {
    std::printf("probe_status_%d %ld\n", status, count);
    if (status != 200) bad += count;
  }
  std::printf("requests %ld\n", requests);
  std::printf("requests_per_second %.0f\n",
              static_cast<double>(requests) / (seconds + rampSeconds));
  std::printf("connect_errors %ld\n", st.connectErrors);
  std::printf("read_errors %ld\n", st.readErrors);
  std::printf("server_closes %ld\n", st.serverCloses);
  std::printf("idle_open_at_end %ld\n", open_idle);
  std::printf("idle_closed %ld\n", st.idleClosed);
  std::printf("ramp_probes %zu\n", st.rampMillis.size());
  std::printf("ramp_probe_max_ms %.2f\n", percentile(st.rampMillis, 1.0));
  std::printf("probes %zu\n", st.probeMillis.size());
  std::printf("probe_p50_ms %.2f\n", percentile(st.probeMillis, 0.50));
  std::printf("probe_p99_ms %.2f\n", percentile(st.probeMillis, 0.99));
  std::printf("probe_max_ms %.2f\n", percentile(st.probeMillis, 1.0));
  // The three slowest probes and when they ran.
  std::vector<std::size_t> order(st.probeMillis.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return st.probeMillis[a] > st.probeMillis[b]; });
  for (std::size_t k = 0; k < std::min<std::size_t>(3, order.size()); ++k) {
    std::printf("probe_slow_%zu %.2f ms at %.1f s\n", k + 1, st.probeMillis[order[k]],
                st.probeAt[order[k]]);
  }
  bool ok = bad == 0 && st.connectErrors == 0 && st.readErrors == 0 && st.idleClosed == 0 &&
            st.serverCloses == 0 && open_idle == idleCount && requests > 0;
  return ok ? 0 : 1;
}
