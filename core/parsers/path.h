// Path helpers of the parsers, shaped like Go's filepath functions: they
// work on the views the parsers hold, where base's take and return strings.
#pragma once

#include <string>
#include <string_view>

namespace strovia::parsers {

// The final element of a slash-separated path, trailing slashes ignored:
// "" -> ".", "/" -> "/", "a/b.jsonl" -> "b.jsonl".
std::string_view PathBase(std::string_view path);

// Everything before the final element, cleaned ("a/b/c" -> "a/b", "c" -> ".").
std::string PathDir(std::string_view path);

// Lexical clean: repeated separators, "." and ".." resolved ("" -> ".").
std::string PathClean(std::string_view path);

}  // namespace strovia::parsers
