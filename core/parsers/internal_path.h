// Path helpers private to the parsers, shaped like Go's filepath functions.
#pragma once

#include <string>
#include <string_view>

namespace strovia::parsers::internal {

// The final element of a slash-separated path, trailing slashes ignored:
// "" -> ".", "/" -> "/", "a/b.jsonl" -> "b.jsonl".
std::string_view PathBase(std::string_view path);

// Everything before the final element, cleaned ("a/b/c" -> "a/b", "c" -> ".").
std::string PathDir(std::string_view path);

// Lexical clean: repeated separators, "." and ".." resolved ("" -> ".").
std::string PathClean(std::string_view path);

}  // namespace strovia::parsers::internal
