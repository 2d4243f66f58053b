// The template parser: splits the text into literal text and {{actions}}, applies the trim
// markers, and builds the definitions' node lists. The escaping analysis runs on its result.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "lib/base/quote.hpp"
#include "lib/template/tree.hpp"

namespace tmpl {
namespace {

// maxNesting bounds how deeply if/range/with may nest inside one definition, which bounds the
// recursion of the parser, the analysis and the executor.
constexpr int maxNesting = 100;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// simpleEscape is the byte that a one-letter escape (\n, \t, \\, \", ...) stands for, if e
// names one.
std::optional<char> simpleEscape(char e) {
  constexpr std::string_view names = "abfnrtv\\\"";
  constexpr std::string_view bytes = "\a\b\f\n\r\t\v\\\"";
  std::size_t i = names.find(e);
  if (i == std::string_view::npos) return std::nullopt;
  return bytes[i];
}

struct token {
  enum class kind { ident, operand, pipe };
  kind what = kind::ident;
  std::string text;  // the source, for messages and identifiers
  operand op;        // for kind::operand
};

// item is a piece of the text: literal text, or one action with its tokens.
struct item {
  enum class kind { text, action, comment };
  kind what = kind::text;
  int line = 1;
  std::string text;  // literal text, or the action's source
  bool trimLeft = false, trimRight = false;
  std::vector<token> toks;
};

class lexer {
 public:
  lexer(std::string_view name, std::string_view text) : file(name), in(text) {}

  lib::Error run(std::vector<item>& out) {
    while (pos < in.size()) {
      std::size_t open = in.find("{{", pos);
      std::size_t end = open == std::string_view::npos ? in.size() : open;
      if (end > pos) {
        item t;
        t.line = line;
        t.text = std::string(in.substr(pos, end - pos));
        out.push_back(std::move(t));
        advance(end);
      }
      if (open == std::string_view::npos) break;
      item it;
      if (lib::Error err = action(it)) return err;
      out.push_back(std::move(it));
    }
    return {};
  }

 private:
  lib::Error fail(int at, std::string_view msg) const {
    return lib::Errorf("template: {}:{}: {}", file, at, msg);
  }

  // advance moves to p, counting lines.
  void advance(std::size_t p) {
    for (; pos < p; ++pos) {
      if (in[pos] == '\n') ++line;
    }
  }

  // action reads one {{...}} starting at pos.
  lib::Error action(item& it) {
    const std::size_t start = pos;
    it.line = line;
    advance(pos + 2);
    // "{{- " trims; "{{-3}}" is the number -3.
    if (pos + 1 < in.size() && in[pos] == '-' && isSpace(in[pos + 1])) {
      it.trimLeft = true;
      advance(pos + 1);
    }
    std::size_t body = pos;
    while (body < in.size() && isSpace(in[body])) ++body;
    if (in.substr(body).starts_with("/*")) {
      std::size_t close = in.find("*/", body + 2);
      if (close == std::string_view::npos) return fail(it.line, "unclosed comment");
      advance(close + 2);
      if (pos < in.size() && isSpace(in[pos]) && in.substr(pos + 1).starts_with("-}}")) {
        it.trimRight = true;
        advance(pos + 4);
      } else if (in.substr(pos).starts_with("}}")) {
        advance(pos + 2);
      } else {
        return fail(line, "comment ends before closing delimiter");
      }
      it.what = item::kind::comment;
      it.text = std::string(in.substr(start, pos - start));
      return {};
    }

    it.what = item::kind::action;
    bool spaceBefore = it.trimLeft;
    for (;;) {
      if (pos >= in.size()) return fail(it.line, "unclosed action");
      char c = in[pos];
      if (isSpace(c)) {
        spaceBefore = true;
        advance(pos + 1);
        continue;
      }
      if (in.substr(pos).starts_with("}}")) {
        advance(pos + 2);
        break;
      }
      if (spaceBefore && in.substr(pos).starts_with("-}}")) {
        it.trimRight = true;
        advance(pos + 3);
        break;
      }
      spaceBefore = false;
      token t;
      if (lib::Error err = next(t)) return err;
      it.toks.push_back(std::move(t));
    }
    it.text = std::string(in.substr(start, pos - start));
    return {};
  }

  // next reads one token at pos.
  lib::Error next(token& t) {
    const std::size_t start = pos;
    const char c = in[pos];
    lib::Error err;
    if (c == '|') {
      t.what = token::kind::pipe;
      advance(pos + 1);
    } else if (c == '.' || c == '$') {
      err = fieldChain(t);
    } else if (c == '"' || c == '`') {
      t.what = token::kind::operand;
      t.op.from = operand::kind::literal;
      std::string s;
      err = stringLiteral(s);
      t.op.literal = std::move(s);
    } else if (isDigit(c) ||
               ((c == '-' || c == '+') && pos + 1 < in.size() && isDigit(in[pos + 1]))) {
      err = number(t);
    } else if (isAlpha(c)) {
      identifier(t);
    } else {
      return fail(line, fmt::format("unexpected {} in action", lib::Quote(std::string(1, c))));
    }
    if (err) return err;
    t.text = std::string(in.substr(start, pos - start));
    return {};
  }

  // wordEnd is where the run of letters, digits and underscores from p ends.
  std::size_t wordEnd(std::size_t p) const {
    while (p < in.size() && isAlnum(in[p])) ++p;
    return p;
  }

  // fieldChain reads ".", "$", ".A.B" or "$.A.B".
  lib::Error fieldChain(token& t) {
    const std::size_t start = pos;
    const char c = in[pos];
    t.what = token::kind::operand;
    t.op.from = c == '$' ? operand::kind::root : operand::kind::dot;
    std::size_t p = pos + 1;
    if (c == '$' && p < in.size() && isAlnum(in[p])) {
      return fail(line, "variables other than $ are not supported");
    }
    if (c == '$' || (p < in.size() && isAlpha(in[p]))) {
      std::size_t q = c == '$' ? p : pos;  // where the chain's first '.' would be
      while (q < in.size() && in[q] == '.') {
        if (q + 1 >= in.size() || !isAlpha(in[q + 1])) {
          return fail(line, fmt::format("bad field name in {}", in.substr(start, q + 1 - start)));
        }
        std::size_t e = wordEnd(q + 1);
        t.op.fields.emplace_back(in.substr(q + 1, e - q - 1));
        q = e;
      }
      p = q;
    }
    advance(p);
    return {};
  }

  // number reads a decimal integer with an optional sign.
  lib::Error number(token& t) {
    std::size_t p = wordEnd(pos + 1);
    std::string_view num = in.substr(pos, p - pos);
    std::string_view digits = num[0] == '+' ? num.substr(1) : num;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        (p < in.size() && in[p] == '.')) {
      return fail(line, fmt::format("bad number syntax: {}", num));
    }
    t.what = token::kind::operand;
    t.op.from = operand::kind::literal;
    t.op.literal = v;
    advance(p);
    return {};
  }

  // identifier reads a function name or keyword, or the literal true or false.
  void identifier(token& t) {
    std::size_t p = wordEnd(pos);
    std::string_view w = in.substr(pos, p - pos);
    if (w == "true" || w == "false") {
      t.what = token::kind::operand;
      t.op.from = operand::kind::literal;
      t.op.literal = w == "true";
    } else {
      t.what = token::kind::ident;
    }
    advance(p);
  }

  // stringLiteral reads "..." with backslash escapes (\n, \x41, \u00e9, \101, ...), or a raw `...`.
  lib::Error stringLiteral(std::string& out) {
    const int at = line;
    if (in[pos] == '`') {
      std::size_t close = in.find('`', pos + 1);
      if (close == std::string_view::npos) return fail(at, "unterminated raw quoted string");
      out = std::string(in.substr(pos + 1, close - pos - 1));
      advance(close + 1);
      return {};
    }
    std::size_t p = pos + 1;
    for (;;) {
      if (p >= in.size() || in[p] == '\n') return fail(at, "unterminated quoted string");
      char c = in[p++];
      if (c == '"') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p >= in.size()) return fail(at, "unterminated quoted string");
      if (!escape(p, out)) return fail(at, "bad escape in quoted string");
    }
    advance(p);
    return {};
  }

  // escape decodes the escape whose letter or digit is at p into out and moves p past it;
  // false when it is malformed.
  bool escape(std::size_t& p, std::string& out) const {
    const char e = in[p++];
    if (std::optional<char> b = simpleEscape(e)) {
      out.push_back(*b);
      return true;
    }
    std::uint32_t v = 0;
    if (e == 'x') {
      if (!hexDigits(p, 2, v)) return false;
      out.push_back(static_cast<char>(v));
      return true;
    }
    if (e == 'u' || e == 'U') {
      if (!hexDigits(p, e == 'u' ? 4 : 8, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return false;
      }
      appendUTF8(out, v);
      return true;
    }
    if (e < '0' || e > '7') return false;
    v = static_cast<std::uint32_t>(e - '0');
    for (int k = 0; k < 2; ++k, ++p) {
      if (p >= in.size() || in[p] < '0' || in[p] > '7') return false;
      v = v * 8 + static_cast<std::uint32_t>(in[p] - '0');
    }
    if (v > 255) return false;
    out.push_back(static_cast<char>(v));
    return true;
  }

  // hexDigits reads n hexadecimal digits from p into v and moves p past them; false when there
  // are fewer.
  bool hexDigits(std::size_t& p, std::size_t n, std::uint32_t& v) const {
    v = 0;
    for (std::size_t k = 0; k < n; ++k, ++p) {
      if (p >= in.size()) return false;
      char h = in[p];
      int d = isDigit(h)               ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  static void appendUTF8(std::string& out, std::uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }

  std::string_view file;
  std::string_view in;
  std::size_t pos = 0;
  int line = 1;
};

// applyTrims removes the white space that trim markers ask for from the neighbouring text.
void applyTrims(std::vector<item>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].what == item::kind::text) continue;
    if (items[i].trimLeft && i > 0 && items[i - 1].what == item::kind::text) {
      std::string& t = items[i - 1].text;
      std::size_t e = t.size();
      while (e > 0 && isSpace(t[e - 1])) --e;
      t.resize(e);
    }
    if (items[i].trimRight && i + 1 < items.size() && items[i + 1].what == item::kind::text) {
      std::string& t = items[i + 1].text;
      std::size_t b = 0;
      while (b < t.size() && isSpace(t[b])) ++b;
      // The removed lines still count for the line numbers of what follows.
      for (std::size_t k = 0; k < b; ++k) {
        if (t[k] == '\n') ++items[i + 1].line;
      }
      t.erase(0, b);
    }
  }
}

node newNode(node::kind what, int line, std::string text = {}) {
  node n;
  n.what = what;
  n.line = line;
  n.text = std::move(text);
  return n;
}

class parser {
 public:
  parser(std::string_view name, const FuncMap& fm, std::vector<item> its)
      : file(name), funcs(fm), items(std::move(its)) {}

  lib::Result<parsedText> run() {
    parsedText out;
    auto main = std::make_shared<definition>();
    main->file = std::string(file);
    const item* term = nullptr;
    if (lib::Error err = list(main->body, term, 0)) return err;
    if (term != nullptr) return fail(term->line, fmt::format("unexpected {}", term->text));
    bool empty = true;
    for (const node& n : main->body) {
      if (n.what != node::kind::text || n.text.find_first_not_of(" \t\r\n") != std::string::npos) {
        empty = false;
      }
    }
    if (!empty) out.main = std::move(main);
    out.defs = std::move(defs);
    return out;
  }

 private:
  lib::Error fail(int line, std::string_view msg) const {
    return lib::Errorf("template: {}:{}: {}", file, line, msg);
  }

  static bool keyword(const item& it, std::string_view w) {
    return it.what == item::kind::action && !it.toks.empty() &&
           it.toks[0].what == token::kind::ident && it.toks[0].text == w;
  }

  // list parses nodes into out until an {{end}} or {{else}} (left in term) or the end of the
  // text (term null). depth is the nesting of the list; definitions only stand at depth 0.
  lib::Error list(std::vector<node>& out, const item*& term, int depth) {
    term = nullptr;
    while (pos < items.size()) {
      const item& it = items[pos++];
      if (it.what == item::kind::comment) continue;
      if (it.what == item::kind::text) {
        if (!it.text.empty()) out.push_back(newNode(node::kind::text, it.line, it.text));
        continue;
      }
      if (it.toks.empty()) return fail(it.line, "missing value for command");
      if (keyword(it, "end") || keyword(it, "else")) {
        term = &it;
        return {};
      }
      if (lib::Error err = action(it, out, depth)) return err;
    }
    return {};
  }

  // action parses one action other than {{end}} and {{else}} into out, at depth.
  lib::Error action(const item& it, std::vector<node>& out, int depth) {
    if (keyword(it, "define")) {
      if (depth > 0) return fail(it.line, "{{define}} must stand at the top level");
      return define(it, false, out, depth);
    }
    if (keyword(it, "block")) return define(it, true, out, depth);
    if (keyword(it, "template")) return templateCall(it, out);
    if (keyword(it, "if") || keyword(it, "range") || keyword(it, "with")) {
      if (depth + 1 > maxNesting) return fail(it.line, "too deeply nested");
      node n;
      if (lib::Error err = branch(it, 1, n, depth + 1)) return err;
      out.push_back(std::move(n));
      return {};
    }
    if (it.toks[0].what == token::kind::ident && isKeyword(it.toks[0].text)) {
      return fail(it.line, fmt::format("unexpected {}", it.text));
    }
    node n = newNode(node::kind::action, it.line, it.text);
    n.hasPipe = true;
    if (lib::Error err = pipe(it, 0, n.pipe)) return err;
    out.push_back(std::move(n));
    return {};
  }

  // templateCall parses {{template "name"}} or {{template "name" P}} into out.
  lib::Error templateCall(const item& it, std::vector<node>& out) {
    node n = newNode(node::kind::call, it.line);
    if (lib::Error err = templateName(it, n.text)) return err;
    if (it.toks.size() > 2) {
      n.hasPipe = true;
      if (lib::Error err = pipe(it, 2, n.pipe)) return err;
    }
    out.push_back(std::move(n));
    return {};
  }

  static bool isKeyword(std::string_view w) {
    return w == "if" || w == "else" || w == "end" || w == "range" || w == "with" || w == "define" ||
           w == "block" || w == "template";
  }

  lib::Error templateName(const item& it, std::string& name) {
    if (it.toks.size() < 2 || it.toks[1].what != token::kind::operand ||
        it.toks[1].op.from != operand::kind::literal || !it.toks[1].op.literal.is_string()) {
      return fail(it.line, fmt::format("{} needs a template name in quotes", it.text));
    }
    name = it.toks[1].op.literal.get<std::string>();
    return {};
  }

  // define parses {{define "name"}}..{{end}} or {{block "name" P}}..{{end}}; a block also
  // leaves a call of the template in out.
  lib::Error define(const item& it, bool block, std::vector<node>& out, int depth) {
    auto def = std::make_shared<definition>();
    def->file = std::string(file);
    if (lib::Error err = templateName(it, def->name)) return err;
    node call = newNode(node::kind::call, it.line, def->name);
    if (block) {
      if (it.toks.size() > 2) {
        call.hasPipe = true;
        if (lib::Error err = pipe(it, 2, call.pipe)) return err;
      }
    } else if (it.toks.size() > 2) {
      return fail(it.line, fmt::format("unexpected {} in define clause", it.toks[2].text));
    }
    if (depth + 1 > maxNesting) return fail(it.line, "too deeply nested");
    const item* term = nullptr;
    if (lib::Error err = list(def->body, term, depth + 1)) return err;
    if (term == nullptr) return fail(it.line, fmt::format("unexpected EOF in {}", it.text));
    if (!keyword(*term, "end") || term->toks.size() != 1) {
      return fail(term->line, fmt::format("unexpected {} in {}", term->text, it.text));
    }
    defs.push_back(std::move(def));
    if (block) out.push_back(std::move(call));
    return {};
  }

  // branch parses if/range/with whose keyword token is at first-1, up to its {{end}}.
  lib::Error branch(const item& it, std::size_t first, node& n, int depth) {
    const std::string& kw = it.toks[first - 1].text;
    n.what = kw == "if"      ? node::kind::ifNode
             : kw == "range" ? node::kind::rangeNode
                             : node::kind::withNode;
    n.line = it.line;
    n.text = it.text;
    n.hasPipe = true;
    if (it.toks.size() <= first) return fail(it.line, fmt::format("missing value for {}", kw));
    if (lib::Error err = pipe(it, first, n.pipe)) return err;
    const item* term = nullptr;
    if (lib::Error err = list(n.list, term, depth)) return err;
    if (term == nullptr) return fail(it.line, fmt::format("unexpected EOF in {}", it.text));
    if (keyword(*term, "else")) {
      if (term->toks.size() > 1) {
        // {{else if P}} is an if inside the else part that shares this {{end}}.
        if (n.what != node::kind::ifNode || term->toks[1].what != token::kind::ident ||
            term->toks[1].text != "if") {
          return fail(term->line, fmt::format("unexpected {} in {}", term->text, it.text));
        }
        if (depth + 1 > maxNesting) return fail(term->line, "too deeply nested");
        node inner;
        if (lib::Error err = branch(*term, 2, inner, depth + 1)) return err;
        n.elseList.push_back(std::move(inner));
        return {};
      }
      if (lib::Error err = list(n.elseList, term, depth)) return err;
      if (term == nullptr) return fail(it.line, fmt::format("unexpected EOF in {}", it.text));
    }
    if (!keyword(*term, "end") || term->toks.size() != 1) {
      return fail(term->line, fmt::format("unexpected {} in {}", term->text, it.text));
    }
    return {};
  }

  // pipe parses the tokens of it from first on as a pipeline.
  lib::Error pipe(const item& it, std::size_t first, pipeline& p) {
    const std::vector<token>& toks = it.toks;
    std::size_t i = first;
    while (true) {
      std::size_t e = i;
      while (e < toks.size() && toks[e].what != token::kind::pipe) ++e;
      if (e == i) return fail(it.line, fmt::format("missing command in {}", it.text));
      command cmd;
      lib::Error err = toks[i].what == token::kind::ident ? funcCall(it, i, e, cmd)
                                                          : value(it, i, e, p.cmds.empty(), cmd);
      if (err) return err;
      p.cmds.push_back(std::move(cmd));
      if (e == toks.size()) return {};
      i = e + 1;
      if (i == toks.size()) return fail(it.line, fmt::format("missing command in {}", it.text));
    }
  }

  // funcCall parses the tokens [i, e) of it, a function name and its arguments, into cmd.
  lib::Error funcCall(const item& it, std::size_t i, std::size_t e, command& cmd) {
    const std::vector<token>& toks = it.toks;
    if (isKeyword(toks[i].text)) {
      return fail(it.line, fmt::format("unexpected {} in {}", toks[i].text, it.text));
    }
    auto f = funcs.find(toks[i].text);
    if (f == funcs.end()) {
      return fail(it.line, fmt::format("function {} not defined", lib::Quote(toks[i].text)));
    }
    cmd.fn = toks[i].text;
    cmd.func = f->second;
    for (std::size_t k = i + 1; k < e; ++k) {
      if (toks[k].what != token::kind::operand) {
        return fail(it.line,
                    fmt::format("unexpected {} as an argument in {}", toks[k].text, it.text));
      }
      cmd.args.push_back(toks[k].op);
    }
    return {};
  }

  // value parses the tokens [i, e) of it, which must be one operand, into cmd; only the first
  // stage of a pipeline may be one.
  lib::Error value(const item& it, std::size_t i, std::size_t e, bool firstStage, command& cmd) {
    if (!firstStage) {
      return fail(it.line, fmt::format("non executable command in pipeline stage in {}", it.text));
    }
    if (e - i > 1) {
      return fail(it.line, fmt::format("can't give argument to non-function {} in {}",
                                       it.toks[i].text, it.text));
    }
    cmd.args.push_back(it.toks[i].op);
    return {};
  }

  std::string_view file;
  const FuncMap& funcs;
  std::vector<item> items;
  std::size_t pos = 0;
  std::vector<std::shared_ptr<definition>> defs;
};

}  // namespace

lib::Result<parsedText> parseText(std::string_view file, std::string_view text,
                                  const FuncMap& funcs) {
  std::vector<item> items;
  if (lib::Error err = lexer(file, text).run(items)) return err;
  applyTrims(items);
  return parser(file, funcs, std::move(items)).run();
}

}  // namespace tmpl
