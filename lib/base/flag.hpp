// FlagSet parses command lines in the single-dash style: "-name value", "-name=value", "--name"
// as "-name", booleans as "-name" or "-name=false"; parsing stops at the first argument that is
// not a flag or after "--". "-h" and "-help" ask for the usage unless defined.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : program(std::move(name)) {}

  // String, Bool and Int define a flag whose value lands in *dst; *dst's value at definition is
  // the default. dst must outlive Parse. An Int takes decimal digits with an optional sign.
  void String(std::string name, std::string* dst, std::string usage);
  void Bool(std::string name, bool* dst, std::string usage);
  void Int(std::string name, int* dst, std::string usage);

  enum class Outcome { ok, help, error };

  // Parse reads args (without the program name). On an error it writes the error line (such as
  // "flag provided but not defined: -foo" or "flag needs an argument: -listen") and the usage to
  // standard error and returns error; on -h/-help it writes the usage and returns help.
  Outcome Parse(const std::vector<std::string>& args);

  // ParseOrExit is Parse that ends the process: status 0 after help, 2 after an error.
  void ParseOrExit(const std::vector<std::string>& args);

  // Usage is the text "Usage of <program>:" and then each flag in name order:
  //   "  -name kind" (booleans without a kind), a new line with four spaces and a tab, the help
  //   text, and " (default ...)" for a non-empty, non-false, non-zero default.
  std::string Usage() const;
  // PrintUsage writes Usage to standard error.
  void PrintUsage() const;

  // Args returns the arguments after the flags.
  const std::vector<std::string>& Args() const { return rest; }

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    int* integer = nullptr;
    std::string defaultText;
  };

  // parseFlag sets the flag that s names, from args[i] on (i moves past a value it takes).
  Outcome parseFlag(const std::string& s, const std::vector<std::string>& args, std::size_t& i);
  // assign stores value (none: the flag stood alone) in f, which the command line called
  // name; it returns the error line when the value does not fit.
  static std::string assign(const flag& f, std::string_view name,
                            std::optional<std::string_view> value);
  // fail writes line and the usage to standard error.
  Outcome fail(const std::string& line) const;

  std::string program;
  std::vector<flag> flags;
  std::vector<std::string> rest;
};

}  // namespace lib
