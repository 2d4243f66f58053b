// The parsed form of templates, shared by the parser (parse.cpp), the escaping analysis
// (escape.cpp) and the executor (template.cpp). Not part of the library's interface.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/template/template.hpp"

namespace tmpl {

// escaper is how an action's value is made safe for its place in the page, decided once when
// the template is parsed.
enum class escaper {
  none,      // not yet decided (control actions keep it)
  html,      // element text and quoted attribute values
  urlStart,  // the start of a URL attribute: scheme filter, then urlPath
  urlPath,   // inside a URL before any '?' or '#': percent-encode what URLs do not allow
  urlQuery,  // after '?' or '#' in a URL: percent-encode everything but unreserved bytes
};

// operand is one argument of a command: the data (".", "$"), a field chain on either
// (".A.B", "$.A.B"), or a literal.
struct operand {
  enum class kind { dot, root, literal };
  kind from = kind::dot;
  std::vector<std::string> fields;  // applied in order to dot or root
  Value literal;                    // for kind::literal
};

// command is one stage of a pipeline: a function call with arguments, or a single operand
// (func empty).
struct command {
  std::string fn;
  Func func;
  std::vector<operand> args;
};

// pipeline is the expression of an action: commands joined by '|'; each stage after the first
// receives the previous stage's value as its last argument.
struct pipeline {
  std::vector<command> cmds;
};

// node is one element of a template body.
struct node {
  enum class kind { text, action, ifNode, rangeNode, withNode, call };
  kind what = kind::text;
  int line = 0;
  std::string text;  // text: the literal; action: its source for messages; call: the name
  pipeline pipe;     // action, if, range, with, call (call: may be empty, meaning null)
  bool hasPipe = false;
  escaper esc = escaper::none;  // action: set by the escaping analysis
  std::vector<node> list;       // if, range, with: the body
  std::vector<node> elseList;   // if, range, with: the {{else}} part
};

// definition is one named template: the main one (empty name) or a {{define}}/{{block}}.
struct definition {
  std::string name;
  std::string file;  // the name given to Parse, for messages
  std::vector<node> body;
};

struct templateTree {
  std::map<std::string, std::shared_ptr<const definition>, std::less<>> defs;
};

// parsedText is what one Parse call produced: the main body (if it is not empty) and the named
// definitions, in the order of the text.
struct parsedText {
  std::shared_ptr<definition> main;  // null when the top level is only white space and defines
  std::vector<std::shared_ptr<definition>> defs;
};

// parseText parses text into definitions, binding function names from funcs. file names the
// text in messages.
lib::Result<parsedText> parseText(std::string_view file, std::string_view text,
                                  const FuncMap& funcs);

// escapeDefinition works out the escaper of every value action of def, which starts and must end
// in element text; it fails on actions in places that cannot be escaped.
lib::Error escapeDefinition(definition& def);

// escapeValue applies an escaper to a value's printed text.
std::string escapeValue(escaper e, std::string_view s);

}  // namespace tmpl
