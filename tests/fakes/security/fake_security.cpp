/*
 * Runs keychain commands against an in-memory map from service and account to secret. Run records
 * the call, then either passes the argument list to `command` as it is or, for "-i", cuts the
 * input into lines and words and runs each line through the same `command`. That picks the
 * operation by the first word, parses the options and hands them to find, remove or add, each of
 * which checks the lock before touching an item. Put and Get reach the same items directly, past
 * both the lock and the record of calls.
 */
#include "tests/fakes/security/fake_security.h"

#include <cctype>
#include <cstdio>

namespace strovia::fakes {

namespace {

constexpr size_t kLineBuffer = 4096;  // fgets into a buffer of this size
constexpr std::string_view kNotFound = "The specified item could not be found in the keychain.";
constexpr std::string_view kLocked = "User interaction is not allowed.";
constexpr std::string_view kKeychainPath = "/Users/user/Library/Keychains/login.keychain-db";

SecurityRun failed(std::string err, int code) { return {"", std::move(err) + "\n", code}; }

// Printable means ASCII 0x20 to 0x7e, so a tab, a newline or any byte of a non-ASCII UTF-8
// character makes the whole text unprintable. Empty text passes.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  // Reading bytes as unsigned keeps 0xff at "ff"; a negative char would widen to more digits than
  // the buffer holds.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Turns "4a6f" into "Jo"; an odd length or a character that is no hex digit gives nullopt, and
// empty text gives an empty string.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked first because std::stoi throws on text without digits and would
    // accept a sign or a leading blank, as in "+1".
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Blanks separate words; double quotes group, a backslash escapes the next
// byte inside them.
std::vector<std::string> splitWords(std::string_view line) {
  // `in_word` is kept apart from `word` so that "" in quotes still counts as an empty word. Quotes
  // may open in mid-word: a"b c"d is the single word ab cd. A quote left open runs to the end of
  // the line.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
      in_word = false;
    } else if (c == '"') {
      quoted = in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Options of one command: "-U" and find's "-w" stand alone, the others take
// the next word. nullopt when an option lacks its value or is unknown.
std::optional<std::map<std::string, std::string>> options(const std::vector<std::string>& words,
                                                          size_t from,
                                                          std::vector<std::string_view> flags) {
  std::map<std::string, std::string> opts;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool is_flag = false;
    // Flags are matched before the options that take a value, which lets "-w" stand alone for find
    // yet take the secret for add.
    for (std::string_view f : flags) is_flag = is_flag || w == f;
    if (is_flag) {
      opts[w] = "";
    } else if (w == "-s" || w == "-a" || w == "-w" || w == "-X") {
      if (i + 1 >= words.size()) return std::nullopt;
      // The next word is taken whatever it looks like: in "-s -a", "-a" is the service name. A
      // repeated option keeps its last value.
      opts[w] = words[++i];
    } else {
      return std::nullopt;
    }
  }
  return opts;
}

std::string attributes(const std::string& service, const std::string& account) {
  return "keychain: \"" + std::string(kKeychainPath) +
         "\"\nversion: 512\nclass: \"genp\"\nattributes:\n" + "    \"acct\"<blob>=\"" + account +
         "\"\n    \"svce\"<blob>=\"" + service + "\"\n";
}

// An option left out reads as empty, so a lookup without "-a" matches only an item stored under an
// empty account.
std::string valueOr(const std::map<std::string, std::string>& opts, const std::string& key) {
  auto it = opts.find(key);
  return it == opts.end() ? "" : it->second;
}

}  // namespace

SecurityRun FakeSecurityTool::Run(const std::vector<std::string>& args, std::string_view input) {
  // Recorded before anything is parsed, so refused calls and input that no command reads show up
  // as well.
  calls_.push_back({args, std::string(input)});
  if (args.size() == 1 && args[0] == "-i") {
    SecurityRun all;
    while (!input.empty()) {
      size_t end = input.find('\n');
      size_t take = end == std::string_view::npos ? input.size() : end + 1;
      // One byte of the buffer goes to fgets's terminator, leaving 4095. A line of 5000 bytes plus
      // its newline is run as 4095 bytes and then 905, each split into words on its own.
      if (take > kLineBuffer - 1) take = kLineBuffer - 1;  // the rest is read as the next line
      std::string_view line = input.substr(0, take);
      input.remove_prefix(take);
      // splitWords does not treat a newline as a blank, so it would otherwise end up in the last
      // word.
      if (line.ends_with('\n')) line.remove_suffix(1);
      const std::vector<std::string> words = splitWords(line);
      // A blank line runs nothing and leaves the previous command's exit status standing.
      if (words.empty()) continue;
      SecurityRun one = command(words);
      all.out += one.out;
      all.err += one.err;
      // Output adds up over the lines but the status is overwritten: a failure followed by a
      // success exits 0, with the failure's message still in `err`.
      all.exit_code = one.exit_code;
    }
    return all;
  }
  return command(args);
}

SecurityRun FakeSecurityTool::command(const std::vector<std::string>& words) {
  if (words.empty())
    return failed("usage: security [-h] [-i] [-l] [-p prompt] [-q] [-v] [command] [opt ...]", 2);
  const std::string& verb = words[0];
  if (verb == "find-generic-password") {
    auto opts = options(words, 1, {"-w"});
    if (!opts) return failed("security: find-generic-password: bad option", 2);
    return find(*opts, opts->contains("-w"));
  }
  if (verb == "delete-generic-password") {
    auto opts = options(words, 1, {});
    if (!opts) return failed("security: delete-generic-password: bad option", 2);
    return remove(*opts);
  }
  if (verb == "add-generic-password") {
    auto opts = options(words, 1, {"-U"});
    if (!opts) return failed("security: add-generic-password: bad option", 2);
    return add(*opts, opts->contains("-U"));
  }
  return failed("security: unknown command \"" + verb + "\"", 1);
}

SecurityRun FakeSecurityTool::find(const std::map<std::string, std::string>& opts,
                                   bool print_secret) {
  // The lock is tested before the lookup, so a locked keychain answers 36 even for an item that
  // does not exist.
  if (locked_)
    return failed("security: SecKeychainSearchCopyNext: " + std::string(kLocked),
                  kSecurityInteractionNotAllowed);
  auto it = items_.find({valueOr(opts, "-s"), valueOr(opts, "-a")});
  if (it == items_.end())
    return failed("security: SecKeychainSearchCopyNext: " + std::string(kNotFound),
                  kSecurityItemNotFound);
  // Without "-w" the reply holds the attributes alone, never the secret.
  if (!print_secret) return {attributes(it->first.first, it->first.second), "", 0};
  // The tool prints data that is not all printable as hexadecimal.
  return {(printable(it->second) ? it->second : hex(it->second)) + "\n", "", 0};
}

SecurityRun FakeSecurityTool::remove(const std::map<std::string, std::string>& opts) {
  if (locked_)
    return failed("security: SecKeychainItemDelete: " + std::string(kLocked),
                  kSecurityInteractionNotAllowed);
  const Key key{valueOr(opts, "-s"), valueOr(opts, "-a")};
  if (items_.erase(key) == 0) {
    return failed("security: SecKeychainSearchCopyNext: " + std::string(kNotFound),
                  kSecurityItemNotFound);
  }
  return {attributes(key.first, key.second) + "password has been deleted.\n", "", 0};
}

SecurityRun FakeSecurityTool::add(const std::map<std::string, std::string>& opts, bool update) {
  const std::string where = "security: SecKeychainItemCreateFromContent (<default>): ";
  if (locked_) return failed(where + std::string(kLocked), kSecurityInteractionNotAllowed);
  std::string secret = valueOr(opts, "-w");
  // When both are given, "-X" replaces the "-w" text. Bad hex returns before any item changes.
  if (opts.contains("-X")) {
    auto decoded = unhex(opts.at("-X"));
    if (!decoded) return failed("security: add-generic-password: invalid hex password", 2);
    secret = *decoded;
  }
  const Key key{valueOr(opts, "-s"), valueOr(opts, "-a")};
  // Without "-U" a second add for the same service and account fails with 45 and the old secret
  // stays.
  if (items_.contains(key) && !update) {
    return failed(where + "The specified item already exists in the keychain.",
                  kSecurityDuplicateItem);
  }
  items_[key] = secret;
  return {};
}

void FakeSecurityTool::Put(std::string_view service, std::string_view account,
                           std::string_view secret) {
  items_[{std::string(service), std::string(account)}] = std::string(secret);
}

std::optional<std::string> FakeSecurityTool::Get(std::string_view service,
                                                 std::string_view account) const {
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace strovia::fakes
