// How the systemd user manager reads the two directives of a unit that carry
// outside text: ExecStart= (split into words with quotes and C escapes
// removed, then "%" specifiers resolved per word, then "$" references
// expanded from the unit's environment when the command runs) and
// Environment= (split the same way, specifiers resolved). The executable's
// path is never expanded for "$" and may hold no quote, backslash or control
// character. Written from
// systemd's documented rules (systemd.syntax, systemd.service,
// systemd.unit), so that tests can see the argument vector and environment a
// unit really hands to the program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::fakes {

struct UnitReading {
  std::vector<std::string> ExecStart;  // the program and its arguments as exec'd
  std::map<std::string, std::string> Environment;
  // What systemd would warn about or refuse (unbalanced quotes, unknown
  // escapes or specifiers, unset variables, a missing ExecStart); a faithful
  // unit reads with none.
  std::vector<std::string> Problems;
};

UnitReading ReadUnit(std::string_view unit_text);

// One directive value split into words the way systemd's
// extract_first_word does with unquoting and C unescaping. Problems are
// appended to `problems`.
std::vector<std::string> SplitSystemdWords(std::string_view value,
                                           std::vector<std::string>& problems);

}  // namespace strovia::fakes
