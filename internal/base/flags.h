// FlagSet: single-dash command-line flags (-n 5, -n=5, boolean -off, --n also accepted).
//
// Parsing stops at the first argument that is not a flag, or after "--". -h and -help print the
// flag list and report kHelp (exit status 0 by convention); a malformed flag reports kError with
// the parser's message followed by the flag list (exit status 2). The caller prints `output`;
// ExitStatus does that and picks the status.
//
// A FlagSet is used by one thread; the pointers given at registration must outlive Parse.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kr::base {

class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each registers a flag and stores its default in *p.
  void String(std::string name, std::string* p, std::string def, std::string usage);
  void Int(std::string name, int* p, int def, std::string usage);
  void Bool(std::string name, bool* p, bool def, std::string usage);

  // Parses args. On kHelp or kError, `output` receives the text to print to standard error.
  Result Parse(const std::vector<std::string>& args, std::string* output);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* p;
    std::string def_text;
    std::string usage;
  };
  const Flag* Find(const std::string& name) const;
  // Sets the flag from text; returns an error message or "".
  std::string Set(const Flag& f, const std::string& value) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// For a parse that ends the program, writes its output to err and gives the exit status to end
// with: 0 after -h, 2 after a malformed flag. None after kOk: the program goes on.
std::optional<int> ExitStatus(FlagSet::Result result, const std::string& output, std::ostream& err);

}  // namespace kr::base
