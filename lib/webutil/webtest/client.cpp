// The test client on Asio and Beast. Every operation runs on the client's own io_context with a
// time limit, so a server that does not answer fails the test instead of hanging it.
#include "lib/webutil/webtest/client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "lib/webutil/asio.hpp"  // before the other Boost headers

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// opTimeout bounds every exchange; closedWait is how long Closed waits for the server to close.
constexpr auto opTimeout = std::chrono::seconds(30);
constexpr int closedWaitMillis = 2000;

std::string str(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string Response::Header(std::string_view name) const { return headers.Get(name); }

std::vector<std::string> Response::Headers(std::string_view name) const {
  return headers.Values(name);
}

struct Client::impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::uint16_t port = 0;

  // run runs the io_context until the operation started before it has completed.
  void run() {
    ioc.restart();
    ioc.run();
  }
};

Client::Client(std::unique_ptr<impl> state) : p(std::move(state)) {}

Client::~Client() {
  error_code ec;
  p->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  p->stream.close();
}

lib::Result<std::unique_ptr<Client>> Client::Connect(std::uint16_t port, std::string_view from) {
  auto p = std::make_unique<impl>();
  p->port = port;
  error_code ec;
  if (!from.empty()) {
    const asio::ip::address local = asio::ip::make_address(std::string(from), ec);
    if (ec) return lib::Errorf("local address {}: {}", from, ec.message());
    p->stream.socket().open(tcp::v4(), ec);
    if (!ec) p->stream.socket().bind(tcp::endpoint(local, 0), ec);
    if (ec) return lib::Errorf("bind {}: {}", from, ec.message());
  }
  p->stream.expires_after(opTimeout);
  p->stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [&](error_code e) { ec = e; });
  p->run();
  if (ec) return lib::Errorf("connect 127.0.0.1:{}: {}", port, ec.message());
  return std::unique_ptr<Client>(new Client(std::move(p)));
}

lib::Error Client::SendRaw(std::string_view bytes) {
  error_code ec;
  p->stream.expires_after(opTimeout);
  asio::async_write(p->stream, asio::buffer(bytes.data(), bytes.size()),
                    [&](error_code e, std::size_t) { ec = e; });
  p->run();
  if (ec) return lib::Errorf("write: {}", ec.message());
  return {};
}

lib::Result<Response> Client::ReadResponse(bool headRequest) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(headRequest);
  error_code ec;
  p->stream.expires_after(opTimeout);
  http::async_read(p->stream, p->buffer, parser, [&](error_code e, std::size_t) { ec = e; });
  p->run();
  if (ec) return lib::Errorf("read response: {}", ec.message());
  auto& msg = parser.get();
  Response r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.Add(str(f.name_string()), str(f.value()));
  r.body = std::move(msg.body());
  return r;
}

lib::Result<Response> Client::Do(std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) {
  std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, p->port);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += fmt::format("Content-Length: {}\r\n", body.size());
  }
  req += "\r\n";
  req += body;
  if (lib::Error err = SendRaw(req)) return err;
  return ReadResponse(method == "HEAD");
}

bool Client::Closed() {
  if (p->buffer.size() > 0) return false;  // the server sent more that is not read yet
  if (!p->stream.socket().is_open()) return true;
  int fd = p->stream.socket().native_handle();
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, closedWaitMillis) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n <= 0;  // end of stream, or a reset
}

}  // namespace webtest
