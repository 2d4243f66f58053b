// The in-memory response: what a handler answers, collected whole before anything is sent. The
// HTTP/1.1 server sends it when the handler returns; webtest::Recorder is one for handler tests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/webutil/http.hpp"

namespace webutil {

// bufferedWriter keeps status, header and body of one response. The header is the one that
// goes out: it stops changing at the first WriteHeader or Write (later changes through Headers
// are dropped), except that a sniffed Content-Type follows the first 512 body bytes. Statuses
// that carry no body (1xx, 204, 304) take no body bytes. One request's handler owns it; a
// connection that can hold a request sets defer, and a handler that defers leaves its answer
// to the handle.
class bufferedWriter : public ResponseWriter {
 public:
  Header& Headers() override;
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;
  // WriteShared keeps data itself when it is the whole body so far (shared); any other write
  // copies.
  std::size_t WriteShared(const std::shared_ptr<const std::string>& data) override;
  // Body is the body written so far, shared or not.
  std::string_view Body() const { return shared ? std::string_view(*shared) : body; }
  // Defer returns the handle that defer makes, made once; null when defer is unset.
  std::shared_ptr<Deferred> Defer() override;

  int status = 200;  // 200 until the handler sets another
  Header header;
  std::string body;  // empty while shared holds the body
  std::shared_ptr<const std::string> shared;
  bool wroteHeader = false;  // the handler called WriteHeader or Write
  // defer is set by a connection that can wait for a late answer; deferred is the handle it
  // made, once the handler has asked for one.
  std::function<std::shared_ptr<Deferred>()> defer;
  std::shared_ptr<Deferred> deferred;

 private:
  Header late;           // changes after the header went out land here, unused
  bool sniffed = false;  // Content-Type was set by sniffing, not by the handler
};

// bodyAllowed reports whether a response with this status may carry a body.
bool bodyAllowed(int status);

}  // namespace webutil
