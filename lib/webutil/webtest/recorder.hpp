// An in-memory response writer for handler tests: run a handler on it and look at what it
// answered, without a server or a socket.
#pragma once

#include "lib/webutil/buffered_writer.hpp"
#include "lib/webutil/webtest/client.hpp"

namespace webtest {

// Recorder is a webutil::ResponseWriter that keeps the response as the server would send it:
// status (200 unless the handler set another), the header as it stood at the first WriteHeader
// or Write, the Content-Type sniffed from the body when the handler set none, and the body.
// The server's own Date and Content-Length fields are not added.
//
//   webtest::Recorder w;
//   handler(w, r);
//   EXPECT_EQ(w.status, 303);
//   EXPECT_EQ(w.header.Get("Location"), "/");
class Recorder final : public webutil::bufferedWriter {
 public:
  // Result returns the response in the client's form, so that tests of handlers and tests over
  // a connection can share their checks.
  Response Result() const;
};

}  // namespace webtest
