#include "m/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "lib/base/encoding.hpp"

namespace m {

// ---- writer ----

void jsonWriter::beforeValue() {
  if (afterValue) out += ',';
}

jsonWriter& jsonWriter::BeginObject() {
  beforeValue();
  out += '{';
  afterValue = false;
  return *this;
}

jsonWriter& jsonWriter::EndObject() {
  out += '}';
  afterValue = true;
  return *this;
}

jsonWriter& jsonWriter::BeginArray() {
  beforeValue();
  out += '[';
  afterValue = false;
  return *this;
}

jsonWriter& jsonWriter::EndArray() {
  out += ']';
  afterValue = true;
  return *this;
}

jsonWriter& jsonWriter::Key(std::string_view name) {
  beforeValue();
  quoted(name);
  out += ':';
  afterValue = false;
  return *this;
}

jsonWriter& jsonWriter::scalar(std::string_view text) {
  beforeValue();
  out += text;
  afterValue = true;
  return *this;
}

jsonWriter& jsonWriter::Null() { return scalar("null"); }

jsonWriter& jsonWriter::Bool(bool v) { return scalar(v ? "true" : "false"); }

jsonWriter& jsonWriter::Int(std::int64_t v) {
  const fmt::format_int text(v);
  return scalar({text.data(), text.size()});
}

jsonWriter& jsonWriter::Uint(std::uint64_t v) {
  const fmt::format_int text(v);
  return scalar({text.data(), text.size()});
}

jsonWriter& jsonWriter::String(std::string_view s) {
  beforeValue();
  quoted(s);
  afterValue = true;
  return *this;
}

jsonWriter& jsonWriter::ByteString(const Bytes& b) {
  if (b.IsNull()) return Null();
  beforeValue();
  out += '"';
  lib::AppendBase64(out, b);
  out += '"';
  afterValue = true;
  return *this;
}

std::string jsonWriter::Take() {
  afterValue = false;
  return std::exchange(out, std::string());
}

namespace {

// utf8SeqLen returns the length of the valid UTF-8 sequence at the start of s, or 0 when its
// first byte does not start one: overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes and cut-off sequences are all invalid.
std::size_t utf8SeqLen(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return n;
}

// plainJSONByte reports whether c stands for itself inside a JSON string we write.
bool plainJSONByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void jsonWriter::quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escape: copy each run of such bytes in one piece.
    std::size_t run = i;
    while (run < s.size() && plainJSONByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SeqLen(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// ---- parsed values ----

jsonValue::jsonValue() = default;
jsonValue::jsonValue(jsonValue&&) noexcept = default;
jsonValue& jsonValue::operator=(jsonValue&&) noexcept = default;

// The children are taken apart on an explicit stack, so that a document nested a million levels
// deep does not overflow the call stack on its way out.
jsonValue::~jsonValue() {
  if (elements.empty() && members.empty()) return;
  std::vector<jsonValue> pending;
  auto adopt = [&pending](jsonValue& v) {
    for (jsonValue& e : v.elements) pending.push_back(std::move(e));
    for (jsonMember& m : v.members) pending.push_back(std::move(m.value));
    v.elements.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    jsonValue v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

std::string_view jsonKindName(const jsonValue& v) {
  switch (v.kind) {
    case jsonValue::Kind::null:
      return "null";
    case jsonValue::Kind::boolean:
      return "boolean";
    case jsonValue::Kind::integer:
    case jsonValue::Kind::unsignedInteger:
    case jsonValue::Kind::floating:
      return "number";
    case jsonValue::Kind::string:
      return "string";
    case jsonValue::Kind::array:
      return "array";
    case jsonValue::Kind::object:
      return "object";
  }
  return "value";
}

namespace {

// valueBuilder receives nlohmann's parse events and builds a jsonValue. Unlike nlohmann's own
// tree, it keeps repeated keys and their order. The open containers are on a stack; a pointer
// to one stays valid because nothing is added to its parent until it is closed.
class valueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  jsonValue root;
  lib::Error err;

  bool null() override {
    slot();
    return true;
  }
  bool boolean(bool v) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::boolean;
    s.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::integer;
    s.integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::unsignedInteger;
    s.uinteger = v;
    return true;
  }
  bool number_float(number_float_t, const string_t& literal) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::floating;
    s.text = literal;
    return true;
  }
  bool string(string_t& v) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::string;
    s.text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON parser
  bool start_object(std::size_t) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::object;
    open.push_back(&s);
    return true;
  }
  bool key(string_t& k) override {
    pendingKey = std::move(k);
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    jsonValue& s = slot();
    s.kind = jsonValue::Kind::array;
    open.push_back(&s);
    return true;
  }
  bool end_array() override {
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    err = lib::Error::New(cleanMessage(ex.what()));
    return false;
  }

 private:
  // slot returns the place of the next value: the root, a new array element, or a new member
  // under the last key.
  jsonValue& slot() {
    if (open.empty()) return root;
    jsonValue* top = open.back();
    if (top->kind == jsonValue::Kind::array) return top->elements.emplace_back();
    top->members.push_back(jsonMember{std::move(pendingKey), jsonValue()});
    return top->members.back().value;
  }

  // cleanMessage turns "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
  // into "invalid JSON at line 1, column 5: ...".
  static std::string cleanMessage(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      std::size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (what.starts_with("parse error")) what.remove_prefix(std::string_view("parse error").size());
    return fmt::format("invalid JSON{}", what);
  }

  std::vector<jsonValue*> open;
  std::string pendingKey;
};

}  // namespace

lib::Result<jsonValue> parseJSON(std::string_view doc, jsonRest rest) {
  const bool strict = rest == jsonRest::refuse;
  // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything after
  // one pass unseen. A NUL is never valid JSON, not even inside a string. Without the strict
  // check a NUL inside the document still ends it too early, which fails as an unfinished one.
  if (std::size_t nul = doc.find('\0'); strict && nul != std::string_view::npos) {
    std::string_view before = doc.substr(0, nul);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t lineStart = before.rfind('\n');
    std::size_t column = lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    return lib::Errorf("invalid JSON at line {}, column {}: unexpected NUL byte", line, column);
  }
  valueBuilder b;
  bool ok = nlohmann::json::sax_parse(doc.data(), doc.data() + doc.size(), &b,
                                      nlohmann::json::input_format_t::json, strict);
  if (!ok) {
    if (b.err) return b.err;
    return lib::Error::New("invalid JSON");
  }
  return std::move(b.root);
}

// ---- field mapping ----

std::string jsonPath(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return fmt::format("{}.{}", parent, name);
}

std::string jsonIndexPath(std::string_view parent, std::size_t i) {
  return fmt::format("{}[{}]", parent, i);
}

lib::Error jsonError(std::string_view path, std::string_view problem) {
  if (path.empty()) return lib::Error::New(std::string(problem));
  return lib::Errorf("{}: {}", path, problem);
}

lib::Error jsonTypeError(std::string_view path, std::string_view want, const jsonValue& v) {
  return jsonError(path, fmt::format("expected {}, got {}", want, jsonKindName(v)));
}

namespace {

// readInt accepts a JSON integer that fits T; typeName names T in the error.
template <class T>
lib::Error readInt(const jsonValue& v, std::string_view path, T& out, std::string_view typeName) {
  using limits = std::numeric_limits<T>;
  switch (v.kind) {
    case jsonValue::Kind::integer:
      if (v.integer >= static_cast<std::int64_t>(limits::min())) {
        out = static_cast<T>(v.integer);
        return {};
      }
      return jsonError(path, fmt::format("number {} does not fit {}", v.integer, typeName));
    case jsonValue::Kind::unsignedInteger:
      if (v.uinteger <= static_cast<std::uint64_t>(limits::max())) {
        out = static_cast<T>(v.uinteger);
        return {};
      }
      return jsonError(path, fmt::format("number {} does not fit {}", v.uinteger, typeName));
    case jsonValue::Kind::floating:
      // An integer literal lands here only when it is beyond 64 bits.
      if (v.text.find_first_of(".eE") == std::string::npos) {
        return jsonError(path, fmt::format("number {} does not fit {}", v.text, typeName));
      }
      return jsonError(path, fmt::format("number {} is not an integer", v.text));
    default:
      return jsonTypeError(path, "a number", v);
  }
}

}  // namespace

lib::Error readJSON(const jsonValue& v, std::string_view path, std::uint8_t& out) {
  return readInt(v, path, out, "uint8");
}

lib::Error readJSON(const jsonValue& v, std::string_view path, std::uint16_t& out) {
  return readInt(v, path, out, "uint16");
}

lib::Error readJSON(const jsonValue& v, std::string_view path, std::int64_t& out) {
  return readInt(v, path, out, "int64");
}

lib::Error readJSON(const jsonValue& v, std::string_view path, bool& out) {
  if (v.kind != jsonValue::Kind::boolean) return jsonTypeError(path, "true or false", v);
  out = v.boolean;
  return {};
}

lib::Error readJSON(const jsonValue& v, std::string_view path, std::string& out) {
  if (v.kind != jsonValue::Kind::string) return jsonTypeError(path, "a string", v);
  out = v.text;
  return {};
}

lib::Error readJSON(const jsonValue& v, std::string_view path, Bytes& out) {
  if (v.kind != jsonValue::Kind::string) return jsonTypeError(path, "a base64 string", v);
  std::optional<std::vector<std::uint8_t>> b = lib::Base64Decode(v.text);
  if (!b) return jsonError(path, "invalid base64");
  out = Bytes(std::move(*b));
  return {};
}

jsonFields::jsonFields(const jsonValue& v, std::string_view p) : obj(v), path(p) {
  if (v.kind != jsonValue::Kind::object) err = jsonTypeError(path, "an object", v);
}

}  // namespace m
