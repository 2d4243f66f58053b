// Template groups and their execution. Parsing is in parse.cpp, the escaping analysis and the
// escapers in escape.cpp.
#include "lib/template/template.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/template/tree.hpp"

namespace tmpl {
namespace {

// maxDepth bounds nested lists and template calls during execution, so that a template that
// calls itself ends with an error instead of exhausting the stack.
constexpr int maxDepth = 1000;

// Missing fields and calls without an argument point here, so that evaluation can hand out a
// pointer even where there is no value.
const Value nullValue;

// ref is a value met during execution: one inside the data or the template (p), or one that a
// function made (owned).
struct ref {
  // When set, the value is borrowed and must outlive the ref; when null, owned holds the value.
  const Value* p = nullptr;
  Value owned;

  const Value& get() const { return p != nullptr ? *p : owned; }
};

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "int";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "record";
    case Value::value_t::binary:
      return "bytes";
    case Value::value_t::discarded:
      break;
  }
  return "unknown";
}

// Appends the bare text of v; escaping is the caller's task. Null prints nothing, so a missing
// field leaves no trace in the page.
void print(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return;
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += fmt::format("{}", v.get<std::int64_t>());
      return;
    // Read as unsigned, since a value such as 18446744073709551615 does not fit std::int64_t.
    case Value::value_t::number_unsigned:
      out += fmt::format("{}", v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += fmt::format("{}", v.get<double>());
      return;
    case Value::value_t::binary: {
      out += '[';
      bool firstByte = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!firstByte) out += ' ';
        firstByte = false;
        out += fmt::format("{}", b);
      }
      out += ']';
      return;
    }
    case Value::value_t::array:
    case Value::value_t::object:
      // Compact JSON. The replace handler matters because dump would otherwise throw on a string
      // that is not valid UTF-8.
      out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
      return;
  }
}

bool truth(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    // Strings and byte strings look at their own contents, because the JSON type's empty() is
    // false for both, even when they hold nothing.
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::binary:
      return !v.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
  }
  return false;
}

// Runs one Execute call. list walks a sequence of nodes and one handles a single node, going back
// to list for each nested body or called template. The depth counter and the output belong to this
// run alone, while the tree is only read.
class executor {
 public:
  executor(const templateTree& t, std::string& o) : tree(t), out(o) {}

  lib::Error run(const definition& def, const Value& data) {
    return list(def, def.body, data, data);
  }

 private:
  // Names the place of the failure. The main template has no name, so its file stands in, and a
  // call node's text is only the template's name, so the action is written out again: missing
  // becomes {{template "missing"}}. A cause stays attached, so callers can still match it.
  lib::Error fail(const definition& def, const node& n, std::string_view msg,
                  lib::Error cause = {}) const {
    std::string text = fmt::format(
        "template: {}:{}: executing {} at <{}>: {}", def.file, n.line,
        lib::Quote(def.name.empty() ? def.file : def.name),
        n.what == node::kind::call ? fmt::format("{{{{template \"{}\"}}}}", n.text) : n.text, msg);
    if (cause) return lib::Error::WithCause(std::move(text), std::move(cause));
    return lib::Error::New(std::move(text));
  }

  lib::Error list(const definition& def, const std::vector<node>& nodes, const Value& dot,
                  const Value& root) {
    // Bodies of if, with and range count here as well as template calls. The main list takes the
    // first level, so a template that does nothing but call itself runs 999 times before this
    // check stops it.
    if (depth >= maxDepth) {
      return lib::Errorf("template: {}: exceeded maximum template depth ({})", def.file, maxDepth);
    }
    ++depth;
    lib::Error err;
    for (const node& n : nodes) {
      // Breaks instead of returning, so that depth is lowered on the error path too.
      if ((err = one(def, n, dot, root))) break;
    }
    --depth;
    return err;
  }

  lib::Error one(const definition& def, const node& n, const Value& dot, const Value& root) {
    switch (n.what) {
      case node::kind::text:
        out += n.text;
        return {};
      case node::kind::action: {
        std::optional<ref> v;
        if (lib::Error err = eval(def, n, dot, root, v)) return err;
        // Every value action was given its escaper at parse time; refuse rather than print
        // unescaped if one was not.
        if (n.esc == escaper::none) return fail(def, n, "value has no escaper");
        // The whole printed text is escaped at once, so the quotes inside a printed list are
        // covered as well.
        std::string text;
        print(v->get(), text);
        out += escapeValue(n.esc, text);
        return {};
      }
      case node::kind::ifNode:
      case node::kind::withNode: {
        std::optional<ref> v;
        if (lib::Error err = eval(def, n, dot, root, v)) return err;
        if (!truth(v->get())) return list(def, n.elseList, dot, root);
        // For with, dot refers into v, which therefore has to live until list returns. The else
        // list above keeps the outer dot.
        return list(def, n.list, n.what == node::kind::withNode ? v->get() : dot, root);
      }
      case node::kind::rangeNode:
        return range(def, n, dot, root);
      case node::kind::call: {
        // Looked up at execution, not at parse time, so a layout calls whichever definition the
        // page left in the group.
        auto it = tree.defs.find(n.text);
        if (it == tree.defs.end())
          return fail(def, n, fmt::format("no such template {}", lib::Quote(n.text)));
        std::optional<ref> v;
        if (n.hasPipe) {
          if (lib::Error err = eval(def, n, dot, root, v)) return err;
        } else {
          v = ref{&nullValue, Value()};
        }
        const Value& data = v->get();
        // The argument becomes both dot and root: inside the called template $ means what was
        // passed, not the page's data.
        return list(*it->second, it->second->body, data, data);
      }
    }
    return {};
  }

  lib::Error range(const definition& def, const node& n, const Value& dot, const Value& root) {
    std::optional<ref> v;
    if (lib::Error err = eval(def, n, dot, root, v)) return err;
    const Value& val = v->get();
    switch (val.type()) {
      case Value::value_t::null:
        break;
      case Value::value_t::array:
      case Value::value_t::object:
        // For a record this visits the values in key order, without the keys: {"y": 2, "x": 1}
        // gives 1, then 2.
        for (const Value& elem : val) {
          if (lib::Error err = list(def, n.list, elem, root)) return err;
        }
        break;
      case Value::value_t::binary:
        for (std::uint8_t b : val.get_binary()) {
          if (lib::Error err = list(def, n.list, Value(b), root)) return err;
        }
        break;
      default: {
        std::string text;
        print(val, text);
        return fail(def, n, fmt::format("range can't iterate over {}", text));
      }
    }
    // Null and empty values come here without having run the body and take the else list; scalars
    // have already returned an error.
    if (!truth(val)) return list(def, n.elseList, dot, root);
    return {};
  }

  // Follows the fields from the operand's start and sets found to the value in place, without
  // copying. A missing field gives null, and any field of null is null again, so .Missing.Deeper
  // is no error; a field of a string, number or list is.
  lib::Error operandValue(const definition& def, const node& n, const operand& op, const Value& dot,
                          const Value& root, const Value*& found) const {
    const Value* cur = op.from == operand::kind::literal ? &op.literal
                       : op.from == operand::kind::root  ? &root
                                                         : &dot;
    for (const std::string& field : op.fields) {
      if (cur->is_object()) {
        auto it = cur->find(field);
        cur = it == cur->end() ? &nullValue : &*it;
      } else if (!cur->is_null()) {
        return fail(def, n,
                    fmt::format("can't evaluate field {} in type {}", field, typeName(*cur)));
      }
    }
    found = cur;
    return {};
  }

  // Runs the commands from left to right, each result feeding the next. Callers dereference result
  // after success, so a pipe needs at least one command. On an error result is left as it was.
  lib::Error eval(const definition& def, const node& n, const Value& dot, const Value& root,
                  std::optional<ref>& result) const {
    std::optional<ref> cur;
    for (const command& cmd : n.pipe.cmds) {
      if (cmd.fn.empty()) {
        const Value* p = nullptr;
        if (lib::Error err = operandValue(def, n, cmd.args[0], dot, root, p)) return err;
        cur = ref{p, Value()};
        continue;
      }
      std::vector<Value> args;
      args.reserve(cmd.args.size() + 1);
      for (const operand& op : cmd.args) {
        const Value* p = nullptr;
        if (lib::Error err = operandValue(def, n, op, dot, root, p)) return err;
        args.push_back(*p);
      }
      // The piped value goes last: {{"z" | join "x" "y"}} calls join with x, y, z.
      if (cur) args.push_back(cur->p != nullptr ? *cur->p : std::move(cur->owned));
      lib::Result<Value> r = cmd.func(args);
      if (!r.ok()) {
        return fail(def, n, fmt::format("error calling {}: {}", cmd.fn, r.error().Text()),
                    r.error());
      }
      cur = ref{nullptr, std::move(r).value()};
    }
    result = std::move(cur);
    return {};
  }

  const templateTree& tree;
  std::string& out;
  int depth = 0;
};

}  // namespace

// Starts with an empty tree rather than a null pointer, so Has and Execute work before the first
// Parse.
Template::Template(FuncMap fm)
    : tree(std::make_shared<const templateTree>()), funcs(std::move(fm)) {}

lib::Error Template::Parse(std::string_view name, std::string_view text) {
  return ParseNamed(name, "", text);
}

// Parses and escapes the whole text before the group changes, so a failure at any definition
// leaves the tree as it was.
lib::Error Template::ParseNamed(std::string_view name, std::string_view as, std::string_view text) {
  lib::Result<parsedText> parsed = parseText(name, text, funcs);
  if (!parsed.ok()) return parsed.error();
  // Absent when the text holds only definitions and white space; the main template already in the
  // group, such as a layout, then stays in force.
  if (parsed->main) {
    parsed->main->name = std::string(as);
    if (lib::Error err = escapeDefinition(*parsed->main)) return err;
  }
  for (const std::shared_ptr<definition>& def : parsed->defs) {
    if (lib::Error err = escapeDefinition(*def)) return err;
  }
  // The new group shares the unchanged definitions with this one's earlier copies.
  auto next = std::make_shared<templateTree>(*tree);
  if (parsed->main) next->defs[std::string(as)] = std::move(parsed->main);
  // Replaces definitions of the same name, which is how a page overrides a layout's block. Running
  // after the top-level part, it also wins if the text defines the name given in as.
  for (std::shared_ptr<definition>& def : parsed->defs) {
    std::string defName = def->name;
    next->defs[defName] = std::move(def);
  }
  // Only this object's pointer moves to the new tree; copies made earlier keep the old one.
  tree = std::move(next);
  return {};
}

lib::Error Template::Execute(std::string& out, const Value& data) const {
  auto it = tree->defs.find("");
  if (it == tree->defs.end()) return lib::Error::New("template: no main template is defined");
  return executor(*tree, out).run(*it->second, data);
}

bool Template::Has(std::string_view name) const { return tree->defs.contains(name); }

}  // namespace tmpl
