// Panic: the one exception of the hub. It ends the current operation on a broken invariant (an
// update that hit more than one row, an unreadable configuration row, an exhausted identifier
// counter, a failed random source). The web layer catches it once per request and answers 500
// with its text; the server keeps running. Ordinary failures are returned as lib::Error values.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "lib/base/error.hpp"

namespace lib {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text) : std::runtime_error(text), err(Error::New(text)) {}
  explicit Panic(Error e) : std::runtime_error(e.Text()), err(std::move(e)) {}

  // error returns the failure as an error value, so that its sentinels stay recognisable.
  const Error& error() const noexcept { return err; }

 private:
  Error err;
};

}  // namespace lib
