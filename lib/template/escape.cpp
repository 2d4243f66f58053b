// Contextual escaping: an HTML tokenizer runs over the literal text of each definition and
// decides, for every action that inserts a value, how the value must be escaped there, or that
// no escaping would be safe there (inside a tag, in unquoted or script-bearing attributes, in
// script and style elements, in comments). It also holds the escapers themselves.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "lib/base/html.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/template/tree.hpp"

namespace tmpl {
namespace {

// st is the tokenizer's state, named after the states of the HTML parsing rules it follows.
enum class st : std::uint8_t {
  text,            // element text
  rcdata,          // text of <title> or <textarea>: only its end tag ends it
  rawtext,         // text of <script>, <style> and the other raw text elements
  tagOpen,         // after '<'
  endTagOpen,      // after "</"
  tagName,         // in the name of a tag
  tag,             // inside a tag, before an attribute name
  attrName,        // in an attribute name
  afterAttrName,   // after an attribute name, before '=' or the next attribute
  beforeValue,     // after '='
  value,           // in an attribute value, quoted or not
  tagJoinedName,   // after branches where one ended in an attribute name and one did not
  tagJoinedSpace,  // white space after tagJoinedName, or after branches of tag and afterAttrName
  markupDecl,      // after "<!"
  bogus,           // a declaration or processing instruction, up to '>'
  commentStart,    // after "<!--"
  commentStartDash,
  comment,
  commentEndDash,
  commentEnd,  // after "--" in a comment
  commentEndBang,
};

enum class attrKind : std::uint8_t { normal, url, unsafe };
enum class urlPart : std::uint8_t { start, path, query };

// context is where the tokenizer stands. Fields that the state does not use are kept cleared,
// so that contexts compare equal exactly when they behave alike.
struct context {
  st state = st::text;
  bool endTag = false;  // the tag being read is an end tag
  std::string elem;     // the tag's name, or the element of rcdata and rawtext
  std::string buf;      // attrName: the name so far; markupDecl: the dashes; rcdata and
                        // rawtext: text at the end that may begin the element's end tag
  attrKind attr = attrKind::normal;  // afterAttrName, beforeValue, value
  char delim = 0;                    // value: the quote, or 0 when unquoted
  urlPart url = urlPart::start;      // value of a URL attribute: where the text has reached
  bool urlValueSeen = false;         // value: a value was inserted while url was start
  bool urlRefSeen = false;           // value: a literal '&' came while url was start
  // The <svg>, <math> and <select> elements that may be open: inside them browsers do not read
  // raw text elements the way the tokenizer does. Counted from start and end tags, so never
  // fewer than are open (more after a tag that closes them implicitly).
  int svg = 0, math = 0, select = 0;

  friend bool operator==(const context&, const context&) = default;
};

// openElement names an open element of c that changes how raw text is read, or is empty.
std::string_view openElement(const context& c) {
  if (c.svg > 0) return "svg";
  if (c.math > 0) return "math";
  if (c.select > 0) return "select";
  return {};
}

bool isTagish(st s) {
  return s == st::tag || s == st::attrName || s == st::afterAttrName || s == st::tagJoinedName ||
         s == st::tagJoinedSpace;
}

bool inTag(st s) {
  return isTagish(s) || s == st::tagName || s == st::beforeValue || s == st::value;
}

// normalize clears the fields that c's state does not use.
void normalize(context& c) {
  const bool tagLike = inTag(c.state);
  if (!tagLike && c.state != st::rcdata && c.state != st::rawtext) c.elem.clear();
  if (!tagLike) c.endTag = false;
  if (c.state != st::attrName && c.state != st::markupDecl && c.state != st::rcdata &&
      c.state != st::rawtext) {
    c.buf.clear();
  }
  if (c.state != st::afterAttrName && c.state != st::beforeValue && c.state != st::value) {
    c.attr = attrKind::normal;
  }
  if (c.state != st::value) c.delim = 0;
  if (c.state != st::value || c.attr != attrKind::url) {
    c.url = urlPart::start;
    c.urlValueSeen = false;
    c.urlRefSeen = false;
  }
}

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; }
bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// kindOf says how an attribute's value is read by the browser: as a URL, as script or style or
// markup (which no escaping here makes safe), or as plain text.
// foreign says that <svg> or <math> may be open, where the animation attributes set other
// attributes (a link's href among them) from their values.
attrKind kindOf(std::string_view name, bool foreign) {
  if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    // A namespaced attribute (xlink:href) is read by its local name.
    if (name.substr(0, colon) == "xmlns") return attrKind::url;
    name = name.substr(colon + 1);
  }
  if (name.starts_with("on") || name == "style" || name == "srcset" || name == "srcdoc") {
    return attrKind::unsafe;
  }
  if (foreign && (name == "values" || name == "to" || name == "from" || name == "by")) {
    return attrKind::unsafe;
  }
  static constexpr std::array<std::string_view, 13> urls = {
      "href", "src",      "action",   "formaction", "cite",     "poster", "background",
      "data", "codebase", "longdesc", "usemap",     "manifest", "icon"};
  if (std::find(urls.begin(), urls.end(), name) != urls.end()) return attrKind::url;
  if (name.find("url") != std::string_view::npos || name.find("uri") != std::string_view::npos) {
    return attrKind::url;
  }
  return attrKind::normal;
}

// isRawText reports the elements whose text browsers read as plain characters up to their end
// tag: markup inside them is not markup. <plaintext> has no end tag at all.
bool isRawText(std::string_view elem) {
  return elem == "script" || elem == "style" || elem == "xmp" || elem == "iframe" ||
         elem == "noembed" || elem == "noframes" || elem == "plaintext";
}

// endOfTag is the state after the '>' of the tag c was reading ("/>" when selfClosing). It
// fails on elements whose text the tokenizer cannot follow where they stand: inside <svg> and
// <math> the raw text and RCDATA elements hold markup (but not below foreignObject, desc and
// the like, which the tokenizer does not track), inside <select> browsers have ignored them,
// and after <frameset> they ignore all but one. The text of <noscript> is raw text while
// scripting is on and markup while it is off: no reading fits both.
void endOfTag(context& c, std::string& err, bool selfClosing = false) {
  const bool rawOrRCDATA = isRawText(c.elem) || c.elem == "title" || c.elem == "textarea";
  if (c.endTag) {
    int* open = c.elem == "svg"      ? &c.svg
                : c.elem == "math"   ? &c.math
                : c.elem == "select" ? &c.select
                                     : nullptr;
    if (open != nullptr && *open > 0) --*open;
  } else if (c.elem == "frameset" || c.elem == "noscript") {
    err = fmt::format("<{}> is not supported", c.elem);
  } else if (rawOrRCDATA && (c.svg > 0 || c.math > 0 ||
                             (c.select > 0 && c.elem != "script" && c.elem != "textarea"))) {
    err = fmt::format("<{}> inside <{}> is not supported", c.elem, openElement(c));
  } else if (c.elem == "svg" && !selfClosing) {
    ++c.svg;
  } else if (c.elem == "math" && !selfClosing) {
    ++c.math;
  } else if (c.elem == "select") {
    ++c.select;
  }
  if (!c.endTag && isRawText(c.elem)) {
    c.state = st::rawtext;
  } else if (!c.endTag && (c.elem == "title" || c.elem == "textarea")) {
    c.state = st::rcdata;
  } else {
    c.state = st::text;
  }
  c.buf.clear();
}

// describe names where c stands, for messages.
std::string describe(const context& c) {
  switch (c.state) {
    case st::text:
      return "element text";
    case st::rcdata:
      return fmt::format("the text of <{}>", c.elem);
    case st::rawtext:
      return fmt::format("a <{}> element", c.elem);
    case st::value:
      if (c.delim == 0) return "an unquoted attribute value";
      if (c.attr == attrKind::unsafe) return "an attribute that holds script, style or markup";
      return c.attr == attrKind::url ? "a URL attribute value" : "an attribute value";
    case st::markupDecl:
    case st::bogus:
      return "a <! or <? declaration";
    case st::commentStart:
    case st::commentStartDash:
    case st::comment:
    case st::commentEndDash:
    case st::commentEnd:
    case st::commentEndBang:
      return "an HTML comment";
    default:
      return "a tag";
  }
}

// feedRaw consumes text of an rcdata or rawtext element from s[i] on, up to and including the
// name of the element's end tag, and returns the index after what it consumed.
std::size_t feedRaw(context& c, std::string_view s, std::size_t i, std::string& err) {
  if (c.elem == "plaintext") return s.size();  // the rest of the page is its text
  const std::string end = "</" + c.elem;
  const bool script = c.elem == "script";
  const std::string hay = c.buf + std::string(s.substr(i));
  const std::size_t carried = c.buf.size();
  for (std::size_t j = hay.find('<'); j != std::string::npos; j = hay.find('<', j + 1)) {
    std::string_view rest = std::string_view(hay).substr(j);
    // Inside a script "<!--" changes where the browser ends the element; it is not supported.
    if (script && rest.starts_with("<!--")) {
      err = "\"<!--\" inside <script> is not supported";
      return i + (j >= carried ? j - carried : 0);
    }
    if (rest.size() <= end.size()) {
      std::string low = lib::ToLowerASCII(rest);
      if (end.starts_with(low) || (script && std::string_view("<!--").starts_with(low))) {
        c.buf = std::string(rest);  // decided by text still to come
        return s.size();
      }
      continue;
    }
    if (lib::ToLowerASCII(rest.substr(0, end.size())) == end) {
      char after = rest[end.size()];
      if (isSpace(after) || after == '/' || after == '>') {
        c.state = st::tagName;
        c.endTag = true;
        c.buf.clear();
        return i + (j + end.size() - carried);
      }
    }
  }
  c.buf.clear();
  return s.size();
}

// urlStep follows a literal character of a URL attribute's value.
void urlStep(context& c, char ch, std::string& err) {
  if (c.url == urlPart::query) return;
  if (ch == '?' || ch == '#') {
    c.url = urlPart::query;
  } else if (c.url == urlPart::start && ch == ':') {
    // A value before this ':' could have chosen the scheme without being checked as one.
    if (c.urlValueSeen) err = "a ':' after a value at the start of a URL";
    c.url = urlPart::path;
  } else if (c.url == urlPart::start && ch == '/') {
    c.url = urlPart::path;
  } else if (c.url == urlPart::start && ch == '&') {
    // A character reference ("&colon;", "&#58;") is a ':' to the browser, and a value before
    // it or inside it could choose the scheme.
    if (c.urlValueSeen) err = "a character reference after a value at the start of a URL";
    c.urlRefSeen = true;
  }
}

// feed runs the tokenizer over literal text. On failure it returns the offending offset and
// sets err.
std::size_t feed(context& c, std::string_view s, std::string& err) {
  std::size_t i = 0;
  while (i < s.size() && err.empty()) {
    if (c.state == st::rcdata || c.state == st::rawtext) {
      i = feedRaw(c, s, i, err);
      normalize(c);
      continue;
    }
    const char ch = s[i];
    if (ch == '/' && (isTagish(c.state) || c.state == st::tagName) && i + 1 < s.size() &&
        s[i + 1] == '>') {
      endOfTag(c, err, true);
      normalize(c);
      i += 2;
      continue;
    }
    bool consume = true;
    switch (c.state) {
      case st::text:
        if (ch == '<') c.state = st::tagOpen;
        break;
      case st::tagOpen:
        if (isAlpha(ch)) {
          c.state = st::tagName;
          c.endTag = false;
          c.elem = std::string(1, lib::ToLowerASCII(ch));
        } else if (ch == '/') {
          c.state = st::endTagOpen;
        } else if (ch == '!') {
          c.state = st::markupDecl;
        } else if (ch == '?') {
          c.state = st::bogus;
        } else {
          c.state = st::text;
          consume = false;
        }
        break;
      case st::endTagOpen:
        if (isAlpha(ch)) {
          c.state = st::tagName;
          c.endTag = true;
          c.elem = std::string(1, lib::ToLowerASCII(ch));
        } else if (ch == '>') {
          c.state = st::text;
        } else {
          c.state = st::bogus;
          consume = false;
        }
        break;
      case st::tagName:
        if (isSpace(ch) || ch == '/') {
          c.state = st::tag;
        } else if (ch == '>') {
          endOfTag(c, err);
        } else {
          c.elem.push_back(lib::ToLowerASCII(ch));
        }
        break;
      case st::tag:
        if (ch == '>') {
          endOfTag(c, err);
        } else if (!isSpace(ch) && ch != '/') {
          c.state = st::attrName;  // '=' here starts a name, as browsers read it
          c.buf = std::string(1, lib::ToLowerASCII(ch));
        }
        break;
      case st::attrName:
        if (isSpace(ch)) {
          c.state = st::afterAttrName;
          c.attr = kindOf(c.buf, c.svg > 0 || c.math > 0);
        } else if (ch == '/') {
          c.state = st::tag;
        } else if (ch == '>') {
          endOfTag(c, err);
        } else if (ch == '=') {
          c.state = st::beforeValue;
          c.attr = kindOf(c.buf, c.svg > 0 || c.math > 0);
        } else {
          c.buf.push_back(lib::ToLowerASCII(ch));
        }
        break;
      case st::afterAttrName:
        if (ch == '/') {
          c.state = st::tag;
        } else if (ch == '=') {
          c.state = st::beforeValue;
        } else if (ch == '>') {
          endOfTag(c, err);
        } else if (!isSpace(ch)) {
          c.state = st::attrName;
          c.buf = std::string(1, lib::ToLowerASCII(ch));
        }
        break;
      case st::beforeValue:
        if (ch == '"' || ch == '\'') {
          c.state = st::value;
          c.delim = ch;
        } else if (ch == '>') {
          endOfTag(c, err);
        } else if (!isSpace(ch)) {
          c.state = st::value;
          c.delim = 0;
          consume = false;
        }
        break;
      case st::value:
        if (c.delim != 0) {
          if (ch == c.delim) {
            c.state = st::tag;
          } else if (c.attr == attrKind::url) {
            urlStep(c, ch, err);
          }
        } else if (isSpace(ch)) {
          c.state = st::tag;
        } else if (ch == '>') {
          endOfTag(c, err);
        }
        break;
      case st::tagJoinedName:
      case st::tagJoinedSpace:
        // The branches before this point may or may not have left an attribute name open;
        // only text that reads the same both ways may follow.
        if (isSpace(ch)) {
          c.state = st::tagJoinedSpace;
        } else if (ch == '/') {
          c.state = st::tag;
        } else if (ch == '>') {
          endOfTag(c, err);
        } else if (c.state == st::tagJoinedName || ch == '=') {
          err = "the text after {{end}} reads differently depending on the branch taken";
        } else {
          c.state = st::attrName;
          c.buf = std::string(1, lib::ToLowerASCII(ch));
        }
        break;
      case st::markupDecl:
        if (ch == '[' && c.buf.empty() && (c.svg > 0 || c.math > 0)) {
          err = fmt::format("\"<![\" inside <{}> is not supported", openElement(c));  // CDATA
        } else if (ch == '-' && c.buf.size() < 2) {
          c.buf.push_back('-');
          if (c.buf == "--") c.state = st::commentStart;
        } else {
          c.state = st::bogus;
          consume = false;
        }
        break;
      case st::bogus:
        if (ch == '>') c.state = st::text;
        break;
      case st::commentStart:
      case st::commentStartDash:
        if (ch == '-') {
          c.state = c.state == st::commentStart ? st::commentStartDash : st::commentEnd;
        } else if (ch == '>') {
          c.state = st::text;  // "<!-->" and "<!--->" end at once
        } else {
          c.state = st::comment;
          consume = false;
        }
        break;
      case st::comment:
        if (ch == '-') c.state = st::commentEndDash;
        break;
      case st::commentEndDash:
        if (ch == '-') {
          c.state = st::commentEnd;
        } else {
          c.state = st::comment;
          consume = false;
        }
        break;
      case st::commentEnd:
        if (ch == '>') {
          c.state = st::text;
        } else if (ch == '!') {
          c.state = st::commentEndBang;
        } else if (ch != '-') {
          c.state = st::comment;
          consume = false;
        }
        break;
      case st::commentEndBang:
        if (ch == '-') {
          c.state = st::commentEndDash;
        } else if (ch == '>') {
          c.state = st::text;
        } else {
          c.state = st::comment;
          consume = false;
        }
        break;
      case st::rcdata:
      case st::rawtext:
        break;  // handled above
    }
    normalize(c);
    if (consume) ++i;
  }
  return i;
}

// join is the context after two branches that ended in a and b, if nothing that follows can
// tell them apart. A branch that ended inside a tag between attributes and one that ended
// just after an attribute name join into a state that accepts only text meaning the same
// after both.
std::optional<context> join(const context& a, const context& b) {
  if (a == b) return a;
  if (a.state == st::value && b.state == st::value && a.urlValueSeen != b.urlValueSeen) {
    // Having seen a value only adds a check; keep it when either branch saw one.
    context x = a, y = b;
    x.urlValueSeen = y.urlValueSeen = true;
    if (x == y) return x;
  }
  if (isTagish(a.state) && isTagish(b.state) && a.elem == b.elem && a.endTag == b.endTag &&
      a.svg == b.svg && a.math == b.math && a.select == b.select) {
    auto rank = [](st s) {
      if (s == st::attrName || s == st::tagJoinedName) return 2;
      if (s == st::afterAttrName || s == st::tagJoinedSpace) return 1;
      return 0;
    };
    context c = a;
    c.state = std::max(rank(a.state), rank(b.state)) == 2 ? st::tagJoinedName : st::tagJoinedSpace;
    normalize(c);
    return c;
  }
  return std::nullopt;
}

class analyzer {
 public:
  explicit analyzer(const definition& d) : def(d) {}

  lib::Error list(std::vector<node>& nodes, context& c) {
    for (node& n : nodes) {
      if (lib::Error err = one(n, c)) return err;
    }
    return {};
  }

  lib::Error fail(int line, std::string_view msg) const {
    return lib::Errorf("template: {}:{}: {}", def.file, line, msg);
  }

 private:
  lib::Error one(node& n, context& c) {
    switch (n.what) {
      case node::kind::text:
        return text(n, c);
      case node::kind::action:
        return action(n, c);
      case node::kind::call:
        return call(n, c);
      case node::kind::ifNode:
      case node::kind::withNode:
        return branches(n, c);
      case node::kind::rangeNode:
        return range(n, c);
    }
    return {};
  }

  // text follows literal text; an error names the line of the offending character.
  lib::Error text(const node& n, context& c) {
    std::string err;
    std::size_t at = feed(c, n.text, err);
    if (err.empty()) return {};
    auto upTo = n.text.begin() + static_cast<std::ptrdiff_t>(std::min(at, n.text.size()));
    return fail(n.line + static_cast<int>(std::count(n.text.begin(), upTo, '\n')), err);
  }

  // call checks that a {{template}} stands in element text outside foreign elements, where
  // every template starts.
  lib::Error call(const node& n, const context& c) const {
    if (c.state != st::text) {
      return fail(n.line, fmt::format("{{{{template \"{}\"}}}} stands in {}; templates may "
                                      "only be called from element text",
                                      n.text, describe(c)));
    }
    if (!openElement(c).empty()) {
      return fail(n.line, fmt::format("{{{{template \"{}\"}}}} stands inside <{}>; templates "
                                      "may only be called outside <svg>, <math> and <select>",
                                      n.text, openElement(c)));
    }
    return {};
  }

  // branches follows an if or with: both of its parts from c, which must end alike.
  lib::Error branches(node& n, context& c) {
    context a = c, b = c;
    if (lib::Error err = list(n.list, a)) return err;
    if (lib::Error err = list(n.elseList, b)) return err;
    std::optional<context> j = join(a, b);
    if (!j) return branchError(n, a, b);
    c = *j;
    return {};
  }

  // range follows a range: its body, which may run again after itself, and its else part.
  lib::Error range(node& n, context& c) {
    // Analyse the body until the context at its start takes in the context at its end.
    context start = c;
    for (int pass = 0;; ++pass) {
      context end = start;
      if (lib::Error err = list(n.list, end)) return err;
      std::optional<context> j = join(start, end);
      if (!j) return branchError(n, start, end);
      if (*j == start) break;
      if (pass == 3) return branchError(n, start, end);
      start = *j;
    }
    context b = c;
    if (lib::Error err = list(n.elseList, b)) return err;
    std::optional<context> j = join(start, b);
    if (!j) return branchError(n, start, b);
    c = *j;
    return {};
  }

  lib::Error branchError(const node& n, const context& a, const context& b) const {
    std::string_view kw = n.what == node::kind::ifNode      ? "if"
                          : n.what == node::kind::rangeNode ? "range"
                                                            : "with";
    return fail(n.line, fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", kw,
                                    describe(a), describe(b)));
  }

  lib::Error action(node& n, context& c) {
    escaper e = escaper::none;
    switch (c.state) {
      case st::text:
        e = escaper::html;
        break;
      case st::rcdata:
        // A value inside what may become the element's end tag would decide whether it is one.
        if (c.buf.empty()) e = escaper::html;
        break;
      case st::value:
        if (c.delim == 0 || c.attr == attrKind::unsafe) break;
        if (c.attr == attrKind::normal) {
          e = escaper::html;
        } else if (c.url == urlPart::start) {
          if (c.urlRefSeen) {
            return fail(n.line, fmt::format("{} follows a character reference at the start of a "
                                            "URL, where it could choose the scheme",
                                            n.text));
          }
          e = escaper::urlStart;
          c.urlValueSeen = true;
        } else {
          e = c.url == urlPart::path ? escaper::urlPath : escaper::urlQuery;
        }
        break;
      default:
        break;
    }
    if (e == escaper::none) {
      return fail(n.line, fmt::format("{} stands in {}, where no value can be escaped safely",
                                      n.text, describe(c)));
    }
    // A loop body is analysed more than once; the value must be escaped alike every time.
    if (n.esc != escaper::none && n.esc != e) {
      return fail(
          n.line,
          fmt::format("{} stands in different contexts on different passes of a loop", n.text));
    }
    n.esc = e;
    return {};
  }

  const definition& def;
};

bool isHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}
bool isAlnum(char ch) { return isAlpha(ch) || (ch >= '0' && ch <= '9'); }

void percent(std::string& out, char ch) {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(ch);
  out.push_back('%');
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

// urlFilter replaces a URL whose scheme is anything but http, https or mailto, so that a value
// cannot turn a link into script (javascript:, data:, vbscript:, ...).
std::string_view urlFilter(std::string_view s) {
  std::size_t i = s.find_first_of(":/?#");
  if (i != std::string_view::npos && s[i] == ':') {
    std::string scheme = lib::ToLowerASCII(s.substr(0, i));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  return s;
}

// urlNormalize percent-encodes the bytes that may not stand in a URL, leaving reserved
// characters and existing escapes alone; quotes and parentheses are encoded as well.
std::string urlNormalize(std::string_view s) {
  static constexpr std::string_view keep = "-._~!#$&*+,/:;=?@[]";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (isAlnum(ch) || keep.find(ch) != std::string_view::npos ||
        (ch == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) {
      out.push_back(ch);
    } else {
      percent(out, ch);
    }
  }
  return out;
}

// queryEscape percent-encodes every byte but letters, digits and "-_.~".
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (isAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(ch);
    } else {
      percent(out, ch);
    }
  }
  return out;
}

}  // namespace

lib::Error escapeDefinition(definition& def) {
  analyzer a(def);
  context c;
  if (lib::Error err = a.list(def.body, c)) return err;
  if (c.state != st::text || !openElement(c).empty()) {
    int line = 1;
    if (!def.body.empty()) {
      const node& last = def.body.back();
      line = last.line + static_cast<int>(std::count(last.text.begin(), last.text.end(), '\n'));
    }
    std::string name = def.name.empty() ? def.file : def.name;
    if (c.state == st::text) {
      return a.fail(line, fmt::format("{} ends inside <{}>, which it must close", lib::Quote(name),
                                      openElement(c)));
    }
    return a.fail(line,
                  fmt::format("{} ends in {}, not in element text", lib::Quote(name), describe(c)));
  }
  return {};
}

std::string escapeValue(escaper e, std::string_view s) {
  switch (e) {
    case escaper::html:
      return lib::HTMLEscapeValue(s);
    case escaper::urlStart:
      return lib::HTMLEscapeValue(urlNormalize(urlFilter(s)));
    case escaper::urlPath:
      return lib::HTMLEscapeValue(urlNormalize(s));
    case escaper::urlQuery:
      return lib::HTMLEscapeValue(queryEscape(s));
    case escaper::none:
      break;
  }
  return {};
}

}  // namespace tmpl
