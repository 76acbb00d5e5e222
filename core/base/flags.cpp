/*
 * Turns argument strings into typed variables. Each definition call writes the default through the
 * caller's pointer and files a Flag record in formal_ under the option's name. Parse copies the
 * arguments into args_, and ParseOne eats them from the front until it reports the end of the
 * options, so what is left in args_ is the positional rest. Flag::Set converts by kind, and bad
 * options go through Failf, which writes the message and the usage before the error is returned.
 * Options must be defined before Parse, and their targets must still be alive then, because a Flag
 * holds only a raw pointer.
 */
#include "core/base/flags.h"

#include <limits>

#include "core/base/text.h"

namespace strovia::base {

// ParseOne returns this without going through Failf, so a help request prints the usage with no
// error line above it.
const Error ErrHelp = NewSentinel("flag: help requested");

namespace {

// Set failures carry these texts, as the reported "invalid value" line shows.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Only these exact spellings count: "yes", "tRUE" and the empty text give nullopt, which is why
// "-force=" is an error.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// 99 is above every base used here, so the one test d >= base rejects both non-digits and digits
// too large for the base, such as '8' in octal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" is taken like "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      // The prefix counts as a digit, which lets "0x_1F" pass while "_1" fails.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // In "1__0" the second underscore follows an underscore, not a digit, and fails here.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is still pending at the end.
  return saw != '_';
}

// Go's ParseInt with base 0: a sign, then 0x / 0o / 0b / 0 prefixes, and
// underscores between digits. Returns an error text on failure.
Result<int64_t> ParseIntBase0(std::string_view s) {
  // Kept whole for UnderscoresOK: with its prefix stripped, "0x_1F" would look like the invalid
  // "_1F".
  const std::string_view orig = s;
  if (s.empty()) return Fail(NewError(kParseError));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '0') {
    if (s.size() >= 2 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15, and "08" fails in the loop because 8 is not
      // below the base.
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) return 0;  // "0"
    }
  }
  // Catches a sign or a prefix with no digits after it, such as "-" or "0x".
  if (s.empty()) return Fail(NewError(kParseError));
  bool underscores = false;
  // Before each step the value is at most 2^64 - 1, so multiplying by up to 16 and adding a digit
  // cannot overflow 128 bits.
  unsigned __int128 value = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return Fail(NewError(kParseError));
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Reported at once, as Go does: a bad digit after the overflow does not
    // turn it into a parse error.
    if (value > std::numeric_limits<uint64_t>::max()) return Fail(NewError(kRangeError));
  }
  if (underscores && !UnderscoresOK(orig)) return Fail(NewError(kParseError));
  // 2^63 is one more than the largest int64_t, so it is accepted only with a minus sign.
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (value > limit || (!neg && value == limit)) return Fail(NewError(kRangeError));
  // Negated as unsigned because 2^63 has no positive int64_t; the subtraction wraps to 2^63 again,
  // which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(value)) : static_cast<int64_t>(value);
}

}  // namespace

// The kind must match the real type behind target, since Set casts by it; the four Var methods
// keep the two paired.
struct FlagSet::Flag {
  enum class Kind { kString, kInt, kBool, kDuration };
  std::string name;
  std::string usage;
  Kind kind;
  void* target;
  std::string def_value;  // the default's text, as the usage shows it

  // The target is assigned only after a successful conversion, so a bad value leaves it as it was.
  Status Set(std::string_view value) const {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return Ok();
      case Kind::kInt: {
        auto v = ParseIntBase0(value);
        if (!v) return Fail(v.error());
        *static_cast<int64_t*>(target) = *v;
        return Ok();
      }
      case Kind::kBool: {
        auto v = ParseBoolText(value);
        if (!v) return Fail(NewError(kParseError));
        *static_cast<bool*>(target) = *v;
        return Ok();
      }
      case Kind::kDuration: {
        auto v = ParseDuration(value);
        if (!v) return Fail(NewError(kParseError));
        *static_cast<Duration*>(target) = *v;
        return Ok();
      }
    }
    return Ok();
  }

  // Compares texts, not values, so each literal must match what the Var method stores, such as
  // "0s" for a zero duration.
  bool IsZeroDefault() const {
    switch (kind) {
      case Kind::kString:
        return def_value.empty();
      case Kind::kInt:
        return def_value == "0";
      case Kind::kBool:
        return def_value == "false";
      case Kind::kDuration:
        return def_value == "0s";
    }
    return false;
  }

  // The value's name for the usage text and the usage with back quotes removed.
  std::pair<std::string, std::string> UnquoteUsage() const {
    // "archive `directory`" gives the pair "directory" and "archive directory". A lone back quote
    // stays in the text, and the name then comes from the kind.
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        std::string name = usage.substr(open + 1, close - open - 1);
        std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
        return {name, text};
      }
    }
    switch (kind) {
      case Kind::kString:
        return {"string", usage};
      case Kind::kInt:
        return {"int", usage};
      case Kind::kBool:
        return {"", usage};
      case Kind::kDuration:
        return {"duration", usage};
    }
    return {"value", usage};
  }
};

FlagSet::FlagSet(std::string name, std::ostream* output)
    : name_(std::move(name)), output_(output) {}

// Defined here because Flag is incomplete in the header, and destroying the unique_ptrs in formal_
// needs the full type.
FlagSet::~FlagSet() = default;

void FlagSet::Define(std::unique_ptr<Flag> flag) {
  // Redefinition is a programming error; the later definition wins.
  std::string name = flag->name;
  // A replaced Flag is destroyed: its target keeps the default already written, but parsing no
  // longer reaches it.
  formal_[name] = std::move(flag);
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string def,
                        std::string_view usage) {
  *target = def;
  Define(std::make_unique<Flag>(
      Flag{std::string(name), std::string(usage), Flag::Kind::kString, target, std::move(def)}));
}

void FlagSet::IntVar(int64_t* target, std::string_view name, int64_t def, std::string_view usage) {
  *target = def;
  Define(std::make_unique<Flag>(
      Flag{std::string(name), std::string(usage), Flag::Kind::kInt, target, std::to_string(def)}));
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool def, std::string_view usage) {
  *target = def;
  Define(std::make_unique<Flag>(Flag{std::string(name), std::string(usage), Flag::Kind::kBool,
                                     target, def ? "true" : "false"}));
}

void FlagSet::DurationVar(Duration* target, std::string_view name, Duration def,
                          std::string_view usage) {
  *target = def;
  Define(std::make_unique<Flag>(Flag{std::string(name), std::string(usage), Flag::Kind::kDuration,
                                     target, FormatDuration(def)}));
}

// An option given with a value equal to its default still counts as set.
bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::Usage() const {
  // A replacement takes over the whole text, so it has to call PrintDefaults itself if it wants
  // the option list.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = flag->UnquoteUsage();
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      // Two spaces, the dash and one letter make 4 characters; a value name would push the line
      // past that.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (!flag->IsZeroDefault()) {
      if (flag->kind == Flag::Kind::kString) {
        line += " (default " + Quote(flag->def_value) + ")";
      } else {
        line += " (default " + flag->def_value + ")";
      }
    }
    *output_ << line << "\n";
  }
}

// The message is printed before it is moved into the error.
Error FlagSet::Failf(std::string message) const {
  *output_ << message << "\n";
  Usage();
  return NewError(std::move(message));
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Checked before the argument is erased, so a malformed one such as "---force" or "-=x" stays at
  // the front of args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Tried only after the lookup fails, so a defined "h" or "help" is an ordinary option.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp);
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  const Flag& flag = *it->second;
  if (flag.kind == Flag::Kind::kBool) {
    if (auto st = flag.Set(has_value ? value : "true"); !st) {
      return Fail(Failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                    st.error().message())));
    }
  } else {
    // The next argument is taken even if it starts with a dash. has_value keeps an empty value, as
    // in "-name=", apart from a missing one.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (auto st = flag.Set(value); !st) {
      return Fail(Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                    st.error().message())));
    }
  }
  // Reached only after Set succeeded, so a rejected value does not mark the option as set.
  actual_[name] = true;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  while (true) {
    // A failure leaves Parse here; options ahead of the bad one have already been written to their
    // targets.
    bool more = TRY(ParseOne());
    if (!more) break;
  }
  return Ok();
}

}  // namespace strovia::base
