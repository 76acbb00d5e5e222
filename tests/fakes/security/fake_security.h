// A stand-in for macOS's keychain tool, /usr/bin/security, that keeps the
// generic-password items of one login keychain in memory and answers the
// way the tool does: the messages it prints on standard error and its exit
// statuses (44 for an item that could not be found, 45 for one that already
// exists, 36 when the keychain is locked and may not ask the user).
//
// Understood: find-generic-password (-s, -a, -w), delete-generic-password
// (-s, -a), add-generic-password (-s, -a, -w <text>, -X <hex>, -U), and -i,
// which reads commands from standard input one line at a time (at most 4095
// bytes each, as the tool's line buffer holds: a longer line runs as
// several), splits them into words at blanks with double quotes grouping,
// and exits with the last command's status.
//
// Every call's argument list and standard input are recorded, so tests can
// see what a secret would have exposed. Not thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strovia::fakes {

inline constexpr int kSecurityItemNotFound = 44;
inline constexpr int kSecurityDuplicateItem = 45;
inline constexpr int kSecurityInteractionNotAllowed = 36;

struct SecurityRun {
  std::string out, err;
  int exit_code = 0;
};

struct SecurityCall {
  std::vector<std::string> args;
  std::string input;
};

class FakeSecurityTool {
 public:
  SecurityRun Run(const std::vector<std::string>& args, std::string_view input);

  // A locked keychain refuses every item operation with status 36; the
  // items stay as they are.
  void SetLocked(bool locked) { locked_ = locked; }

  void Put(std::string_view service, std::string_view account, std::string_view secret);
  std::optional<std::string> Get(std::string_view service, std::string_view account) const;
  size_t size() const { return items_.size(); }

  const std::vector<SecurityCall>& calls() const { return calls_; }

 private:
  SecurityRun command(const std::vector<std::string>& words);
  SecurityRun find(const std::map<std::string, std::string>& opts, bool print_secret);
  SecurityRun remove(const std::map<std::string, std::string>& opts);
  SecurityRun add(const std::map<std::string, std::string>& opts, bool update);

  using Key = std::pair<std::string, std::string>;  // service, account
  std::map<Key, std::string> items_;
  bool locked_ = false;
  std::vector<SecurityCall> calls_;
};

}  // namespace strovia::fakes
