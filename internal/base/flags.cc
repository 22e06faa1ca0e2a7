/*
 * Each registered flag is kept with an untyped pointer to the caller's variable, its kind and its
 * default as text. Parse walks the arguments, looks names up with Find and hands the value to Set,
 * which converts it by kind and writes through the pointer. Help and failures put the text of
 * Usage into the output, and ExitStatus turns the result into a status. Registration has to come
 * before Parse, which refuses a name not yet in the list.
 */
#include "internal/base/flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>

namespace kr::base {
namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(std::string name, std::string* p, std::string def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), Kind::kString, p, std::move(def), std::move(usage)});
}

void FlagSet::Int(std::string name, int* p, int def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), Kind::kInt, p, std::to_string(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* p, bool def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), Kind::kBool, p, def ? "true" : "false", std::move(usage)});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The target is written only once the text has been accepted, so a refused value leaves the
// variable as it was.
std::string FlagSet::Set(const Flag& f, const std::string& value) const {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.p) = value;
      return "";
    case Kind::kInt: {
      // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
      // make a good number look out of range.
      errno = 0;
      char* end = nullptr;
      // Base 0 goes by the prefix: 0x10 gives 16 and 010 gives 8.
      const long long v = std::strtoll(value.c_str(), &end, 0);
      // strtoll skips leading white space and stops at the first character it cannot use, so " 5"
      // and "5x" have to be refused here.
      if (value.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(value[0]))) {
        return "invalid value " + Quote(value) + " for flag -" + f.name + ": parse error";
      }
      // 99999999999 fits a long long and sets no errno, so the limits of int are checked too.
      if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return "invalid value " + Quote(value) + " for flag -" + f.name + ": value out of range";
      }
      *static_cast<int*>(f.p) = static_cast<int>(v);
      return "";
    }
    case Kind::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : kTrue) {
        if (value == t) {
          *static_cast<bool*>(f.p) = true;
          return "";
        }
      }
      for (const char* t : kFalse) {
        if (value == t) {
          *static_cast<bool*>(f.p) = false;
          return "";
        }
      }
      return "invalid boolean value " + Quote(value) + " for -" + f.name + ": parse error";
    }
  }
  return "";
}

// Flags before a failing one keep their new values, and a flag given twice ends with the later
// value. Args() changes only on kOk.
FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string* output) {
  auto fail = [&](const std::string& msg) {
    *output = msg + "\n" + Usage();
    return Result::kError;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // Steps past "--" so that it does not appear in Args().
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = Find(name);
    if (!f) {
      // Reached only when Find fails, so a program can register an -h or -help of its own.
      if (name == "h" || name == "help") {
        *output = Usage();
        return Result::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean does not take the next argument: "-off false" sets the flag to true, and "false"
    // ends the flags.
    if (f->kind == Kind::kBool && !has_value) {
      *static_cast<bool*>(f->p) = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" gives -5.
      value = args[++i];
    }
    if (std::string err = Set(*f, value); !err.empty()) return fail(err);
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return Result::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter boolean flag fits its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    for (char c : f->usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += usage;
    // A default equal to the zero value of its kind is left out of the listing.
    const bool zero = f->kind == Kind::kString ? f->def_text.empty()
                      : f->kind == Kind::kInt  ? f->def_text == "0"
                                               : f->def_text == "false";
    if (!zero) {
      line += " (default " + (f->kind == Kind::kString ? Quote(f->def_text) : f->def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::optional<int> ExitStatus(FlagSet::Result result, const std::string& output,
                              std::ostream& err) {
  if (result == FlagSet::Result::kOk) return std::nullopt;
  err << output;
  return result == FlagSet::Result::kHelp ? 0 : 2;
}

}  // namespace kr::base
