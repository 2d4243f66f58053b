// FormScanner turns named form fields into typed values and keeps the first error:
//   webutil::FormScanner(r.form).Scan("Name", name).Scan("Port", port).Error()
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.hpp"
#include "lib/webutil/http.hpp"

namespace webutil {

inline constexpr lib::Sentinel ErrUnsupportedType{"unsupported type"};

class FormScanner {
 public:
  explicit FormScanner(const Form& values) : form(values) {}

  // Scan fills val from the field name and returns this scanner. Once an error is held it does
  // nothing. A bool becomes whether the field is present at all (how checkboxes arrive). Other
  // destinations take the field's first value (the empty text when absent): text unchanged,
  // integers in decimal (signed ones with an optional sign) within their width, floating point
  // rounded to its width. A failed conversion stores "Error in field <name>: <cause>" with the
  // cause reachable, and leaves val as it was; a destination of any other type fails with
  // ErrUnsupportedType.
  template <class T>
  FormScanner& Scan(std::string_view name, T& val);

  // Error returns the first error, or none.
  lib::Error Error() const { return err; }

 private:
  // first returns the field's first value, or the empty text.
  std::string_view first(std::string_view name) const;
  void fail(std::string_view name, lib::Error cause);

  lib::Error scanValue(std::string_view text, std::string& val);
  lib::Error scanValue(std::string_view text, std::int8_t& val);
  lib::Error scanValue(std::string_view text, std::int16_t& val);
  lib::Error scanValue(std::string_view text, std::int32_t& val);
  lib::Error scanValue(std::string_view text, std::int64_t& val);
  lib::Error scanValue(std::string_view text, std::uint8_t& val);
  lib::Error scanValue(std::string_view text, std::uint16_t& val);
  lib::Error scanValue(std::string_view text, std::uint32_t& val);
  lib::Error scanValue(std::string_view text, std::uint64_t& val);
  lib::Error scanValue(std::string_view text, float& val);
  lib::Error scanValue(std::string_view text, double& val);

  const Form& form;
  lib::Error err;
};

template <class T>
FormScanner& FormScanner::Scan(std::string_view name, T& val) {
  if (err) return *this;
  if constexpr (std::is_same_v<T, bool>) {
    val = form.find(name) != form.end();
  } else if constexpr (requires(FormScanner s, std::string_view t, T & v) { s.scanValue(t, v); }) {
    if (lib::Error e = scanValue(first(name), val)) fail(name, e);
  } else {
    fail(name, ErrUnsupportedType);
  }
  return *this;
}

}  // namespace webutil
