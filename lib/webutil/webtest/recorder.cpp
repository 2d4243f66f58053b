// The test recorder's conversion into the client's response form.
#include "lib/webutil/webtest/recorder.hpp"

namespace webtest {

Response Recorder::Result() const {
  Response r;
  r.status = status;
  r.headers = header;
  r.body = std::string(Body());
  return r;
}

}  // namespace webtest
