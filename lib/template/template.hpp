// A small template engine for the hub's pages with contextual escaping. Template text holds
// literal HTML and actions in {{ }}:
//   {{.Field.Sub}} {{$.Session.CSRF}} {{ipToString .Network}} {{.Network | ipToString}}
//   {{if X}}..{{else}}..{{end}}  {{range X}}..{{else}}..{{end}}  {{with X}}..{{end}}
//   {{define "name"}}..{{end}}  {{block "name" .}}default{{end}}  {{template "name" .}}
//   {{/* comment */}}  and {{- -}} to trim white space next to an action.
// Every value that an action inserts is escaped for its place in the HTML, which the engine
// works out when it parses: element text and quoted attribute values are HTML-escaped; inside a
// URL attribute (href, src, action, ...) a value at the start of the URL that names a scheme
// other than http, https or mailto becomes "#ZgotmplZ", characters not allowed in URLs are
// percent-encoded, and a value after the '?' is query-escaped whole. Actions in places the
// engine cannot escape safely (inside a tag outside a quoted value, in unquoted attribute
// values, in event-handler or style attributes, inside script, style or comments) are parse
// errors, and so is markup whose reading depends on more than the tokenizer sees (<noscript>,
// <frameset>, raw text elements inside <svg>, <math> or <select>).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tmpl {

// Value is the data a template reads: records are JSON objects, lists arrays, byte strings JSON
// binary values. In conditions false, 0, "", empty lists and records, and null count as false.
using Value = nlohmann::json;

// Func is a function that templates may call; its result is inserted like any value.
using Func = std::function<lib::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct templateTree;  // the parsed definitions, shared between copies

// Template is a group of named templates with one main template (the empty name). Copies are
// cheap and independent: parsing into a copy leaves the original as it was.
class Template {
 public:
  explicit Template(FuncMap funcs = {});

  // Parse adds the text's definitions to the group. Top-level text that is not only white space
  // and definitions becomes the main template; {{define}} and {{block}} define named templates
  // (a later definition of a name replaces the earlier one). name appears in error messages.
  lib::Error Parse(std::string_view name, std::string_view text);

  // ParseNamed is Parse for a text whose top-level part becomes the template as instead of the
  // main template: a shared file that layouts and pages call by its file name
  // ({{template "nav.html" .}}).
  lib::Error ParseNamed(std::string_view name, std::string_view as, std::string_view text);

  // Execute renders the main template with data, appending to out. On an error the output
  // written before it stays in out.
  lib::Error Execute(std::string& out, const Value& data) const;

  // Has reports whether a named template is defined.
  bool Has(std::string_view name) const;

 private:
  std::shared_ptr<const templateTree> tree;
  FuncMap funcs;
};

}  // namespace tmpl
