// Error values shared by both programs: sentinels compared by identity, one-off errors, and
// wrapping that keeps the cause reachable. Results travel beside values; nothing here throws.
//
// The two types read the opposite way round, so each has one spelling only:
// - an Error converts to true when there IS an error, as Go's `err != nil`:
//     if (Error err = f.Close()) return Error::Wrap("close", err);
// - a Result is asked with ok(), never converted: `if (!r.ok()) return r.error();`. It has no
//   operator bool, so `if (r)` and `if (!r)` do not compile and cannot be misread.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

// A sentinel is a named error with a fixed text. Declared `inline constexpr` in a header, it is
// one object program-wide; errors are compared by its address, never by their text.
struct Sentinel {
  std::string_view text;
};

struct errNode;

// Error is no error (the default), a sentinel, or a message with an optional cause. Copies are
// cheap (a pointer and a shared node) and immutable.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Sentinel& s) : kind(&s) {}  // NOLINT: so that `return errMalformedPacket;` works

  // New makes a one-off error with the given text and no identity.
  static Error New(std::string text);
  // Wrap makes the error "context: cause" whose cause stays reachable through Is and Cause.
  static Error Wrap(std::string_view context, Error cause);
  // WithCause makes an error with exactly the given text and the given cause attached, for
  // formats that place the cause's text elsewhere than at the end.
  static Error WithCause(std::string text, Error cause);

  explicit operator bool() const { return kind != nullptr || node != nullptr; }
  // Is reports whether this error or any error in its chain of causes is the sentinel s.
  bool Is(const Sentinel& s) const;
  // Cause returns the wrapped error, or no error.
  Error Cause() const;
  // Text returns the message; empty for no error.
  std::string Text() const;

 private:
  const Sentinel* kind = nullptr;
  std::shared_ptr<const errNode> node;
};

// Errorf formats a one-off error with {fmt} syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Result holds a value or an error, in the manner of absl::StatusOr.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : val(std::move(v)) {}                    // NOLINT: implicit, as a return value
  Result(Error e) : err(std::move(e)) { assert(err); }  // NOLINT
  Result(const Sentinel& s) : err(s) {}                 // NOLINT

  bool ok() const { return val.has_value(); }
  const Error& error() const { return err; }

  T& value() & {
    assert(val);
    return *val;
  }
  const T& value() const& {
    assert(val);
    return *val;
  }
  T&& value() && {
    assert(val);
    return std::move(*val);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> val;
  Error err;
};

// PrintTo is what gtest prints for an Error ("ok", or "error: <text>") and for a Result (the
// error, or "ok: <value>" when the value can be written to a stream, else "ok"). They sit here,
// beside the types, so that argument-dependent lookup finds them in every test.
void PrintTo(const Error& e, std::ostream* os);
// printOkPrefix writes the "ok: " that PrintTo puts before a result's value.
void printOkPrefix(std::ostream* os);

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    PrintTo(r.error(), os);
  } else if constexpr (requires(std::ostream & o, const T& v) { o << v; }) {
    printOkPrefix(os);
    *os << r.value();
  } else {
    PrintTo(Error(), os);
  }
}

}  // namespace lib

template <>
struct fmt::formatter<lib::Error> : fmt::formatter<std::string_view> {
  auto format(const lib::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
