// The JSON form of the network model and of the node's state files: a byte-exact writer, a
// parsed value that keeps every object member in document order, and the field mapping that
// turns such a value into a record. Used by m's documents and by peer's state files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/strings.hpp"
#include "m/bytes.hpp"

namespace m {

// jsonWriter builds one compact JSON document: no white space, keys in the order they are
// written, byte strings as padded base64 or null. The caller writes a well-formed sequence
// (a Key before each value inside an object); the writer only places the commas.
//
// Text is escaped so that a document can sit inside HTML and JavaScript unchanged: '"' and '\'
// as \" and \\, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029,
// \n \r \t in their short forms, other bytes below 0x20 as \u00XX (lower-case hex), and each byte
// that is not part of valid UTF-8 as \ufffd. Everything else is copied as it is.
class jsonWriter {
 public:
  jsonWriter& BeginObject();
  jsonWriter& EndObject();
  jsonWriter& BeginArray();
  jsonWriter& EndArray();
  // Key writes a member's key; the next call writes its value.
  jsonWriter& Key(std::string_view name);
  jsonWriter& Null();
  jsonWriter& Bool(bool v);
  jsonWriter& Int(std::int64_t v);
  jsonWriter& Uint(std::uint64_t v);
  jsonWriter& String(std::string_view s);
  // ByteString writes null for a never-set value, else the base64 string ("" when empty).
  jsonWriter& ByteString(const Bytes& b);

  // Take returns the document written so far and leaves the writer empty.
  std::string Take();

 private:
  void beforeValue();
  // scalar writes a value that needs no quoting, as text.
  jsonWriter& scalar(std::string_view text);
  void quoted(std::string_view s);

  std::string out;
  bool afterValue = false;  // a comma goes before the next key or array element
};

struct jsonMember;

// jsonValue is one parsed JSON value. Objects keep all their members in document order,
// repeated keys included, so that readers decide which one counts. Numbers keep their kind:
// negative integers, non-negative integers, and everything else (fractions, exponents, integers
// beyond 64 bits) as the literal text. Move-only; destroying a deeply nested value does not
// recurse.
struct jsonValue {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,          // a negative integer that fits int64: integer
    unsignedInteger,  // a non-negative integer that fits uint64: uinteger
    floating,         // any other number: text holds it as written
    string,           // text
    array,            // elements
    object,           // members
  };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t uinteger = 0;
  std::string text;
  std::vector<jsonValue> elements;
  std::vector<jsonMember> members;

  jsonValue();
  ~jsonValue();
  jsonValue(jsonValue&&) noexcept;
  jsonValue& operator=(jsonValue&&) noexcept;
  jsonValue(const jsonValue&) = delete;
  jsonValue& operator=(const jsonValue&) = delete;

  bool IsNull() const { return kind == Kind::null; }
};

struct jsonMember {
  std::string key;
  jsonValue value;
};

// jsonKindName names a value's kind in error texts: "null", "boolean", "number", "string",
// "array", "object".
std::string_view jsonKindName(const jsonValue& v);

// jsonRest says what parseJSON does with text after the document: refuse it (white space
// aside), or leave it unread, as a reader of the first document of a stream does.
enum class jsonRest { refuse, ignore };

// parseJSON parses one JSON document. White space around it is accepted; anything else after it
// is an error unless rest is ignore. Invalid syntax or invalid UTF-8 inside a string is an error.
lib::Result<jsonValue> parseJSON(std::string_view doc, jsonRest rest = jsonRest::refuse);

// jsonPath joins a field name to the path of its object ("Peers[3]" + "PeerIP"); jsonIndexPath
// names an array element ("Peers" + 3 = "Peers[3]"). The document itself has the empty path.
std::string jsonPath(std::string_view parent, std::string_view name);
std::string jsonIndexPath(std::string_view parent, std::size_t i);
// jsonError makes "<path>: <problem>", or just the problem at the document's top.
lib::Error jsonError(std::string_view path, std::string_view problem);
// jsonTypeError makes "<path>: expected <want>, got <kind of v>".
lib::Error jsonTypeError(std::string_view path, std::string_view want, const jsonValue& v);

// readJSON reads a non-null scalar into a field. Integers accept only JSON integers that fit the
// type (no fractions, exponents, or out-of-range values); booleans only true and false; text only
// strings; byte strings only base64 strings ("" gives a set, empty value).
lib::Error readJSON(const jsonValue& v, std::string_view path, std::uint8_t& out);
lib::Error readJSON(const jsonValue& v, std::string_view path, std::uint16_t& out);
lib::Error readJSON(const jsonValue& v, std::string_view path, std::int64_t& out);
lib::Error readJSON(const jsonValue& v, std::string_view path, bool& out);
lib::Error readJSON(const jsonValue& v, std::string_view path, std::string& out);
lib::Error readJSON(const jsonValue& v, std::string_view path, Bytes& out);

// jsonFields maps the members of one JSON object onto the fields of a record that starts at its
// zero value. For each field:
//   - a member whose key is the field name counts; without one, a member whose key equals it
//     ignoring ASCII case; of several such members the last in document order counts;
//   - null sets the field's zero value (a never-set byte string, an absent entry);
//   - every member that names the field is checked, also those that a later one overrides, so
//     a value of the wrong type anywhere under a field's name fails the record;
//   - members that name no field are ignored.
// The first error sticks: later Field calls do nothing and Err returns it. A record's field
// names must differ by more than letter case.
class jsonFields {
 public:
  // jsonFields checks that v is an object; path names v in error texts.
  jsonFields(const jsonValue& v, std::string_view path);

  // Field reads the field name into out with readJSON.
  template <class T>
  jsonFields& Field(std::string_view name, T& out) {
    return Field(name, out,
                 [](const jsonValue& v, std::string_view p, T& o) { return readJSON(v, p, o); });
  }

  // Field reads the field name into out with read(value, path, T&), which sees only non-null
  // values and returns an error or none.
  template <class T, class Read>
  jsonFields& Field(std::string_view name, T& out, Read read) {
    if (err) return *this;
    T exact{}, folded{};
    bool haveExact = false, haveFolded = false;
    for (const jsonMember& member : obj.members) {
      bool isExact = member.key == name;
      if (!isExact && !lib::EqualFold(member.key, name)) continue;
      T value{};
      if (!member.value.IsNull()) {
        err = read(member.value, jsonPath(path, name), value);
        if (err) return *this;
      }
      if (isExact) {
        exact = std::move(value), haveExact = true;
      } else {
        folded = std::move(value), haveFolded = true;
      }
    }
    if (haveExact) {
      out = std::move(exact);
    } else if (haveFolded) {
      out = std::move(folded);
    }
    return *this;
  }

  lib::Error Err() const { return err; }

 private:
  const jsonValue& obj;
  std::string path;
  lib::Error err;
};

// decodeJSON parses doc and reads it with read(value, "", T&) into a fresh zero record. On any
// error the caller gets only the error, never a partly read record.
template <class T, class Read>
lib::Result<T> decodeJSON(std::string_view doc, Read read, jsonRest rest = jsonRest::refuse) {
  lib::Result<jsonValue> v = parseJSON(doc, rest);
  if (!v.ok()) return v.error();
  T out{};
  if (lib::Error err = read(*v, std::string_view(), out)) return err;
  return out;
}

}  // namespace m
