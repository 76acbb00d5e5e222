// A reader of XML property lists as plutil -lint and launchd read them,
// reduced to what a LaunchAgent holds: dictionaries, arrays, strings,
// integers and booleans. It refuses what plutil refuses in such a file
// (unbalanced or mismatched tags, a raw "<" or an unknown "&" escape in
// text, a dictionary whose keys and values do not alternate, anything but
// white space after the root), decodes the five XML entities and numeric
// character references, and reports the line of the first fault.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace strovia::fakes {

struct PlistValue;
using PlistDict = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;

struct PlistValue {
  // string, integer (as written), boolean, array, dictionary
  std::variant<std::string, long long, bool, std::shared_ptr<PlistArray>,
               std::shared_ptr<PlistDict>>
      value;

  const std::string* String() const { return std::get_if<std::string>(&value); }
  const bool* Bool() const { return std::get_if<bool>(&value); }
  const PlistArray* Array() const;
  const PlistDict* Dict() const;
};

struct PlistReading {
  bool ok = false;
  std::string error;  // plutil's words, with the line: "Unexpected character x at line 9"
  PlistValue root;    // the top-level value inside <plist>
};

PlistReading ReadPlist(std::string_view text);

}  // namespace strovia::fakes
