// The system's JSON: one reader (value.h), one writer (writer.h), owned
// values for building output (node.h), typed mapping of records (record.h),
// and the stored string-map and string-list codecs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/node.h"
#include "core/base/json/record.h"
#include "core/base/json/value.h"
#include "core/base/json/writer.h"

namespace strovia::json {

// Stored string maps: compact, keys in byte order, every value a string; an
// empty map is "{}". Never fails.
std::string EncodeStringMap(const std::map<std::string, std::string>& m);
// Lenient: the empty text, null, and anything but one object of string
// values read as an empty map; a later duplicate key wins. Never fails.
std::map<std::string, std::string> DecodeStringMap(std::string_view text);

// Stored string lists: a compact array of strings; an empty list is "[]".
std::string EncodeStringList(const std::vector<std::string>& list);
// Lenient: the empty text, null, and anything but an array of strings read
// as an empty list. Never fails.
std::vector<std::string> DecodeStringList(std::string_view text);

}  // namespace strovia::json
