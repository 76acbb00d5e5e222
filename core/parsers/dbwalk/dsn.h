// Where an agent database is and how big it is, as the read-only walks see it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::parsers::dbwalk {

// The data-source name that opens `absolute_path` read-only:
//   file:///data/a%20b.db?_pragma=query_only%281%29&_pragma=busy_timeout%285000%29&mode=ro
// The path is percent-encoded as a URL path (a drive-letter path gains a
// leading "/"); the query is the same text for every path. SQLite honours
// mode=ro and ignores the _pragma keys, which the walk applies itself after
// opening.
std::string ReadOnlyDSN(std::string_view absolute_path);

// The size of the file at `path` plus the size of `path` + "-wal"; a file that
// is missing or cannot be examined counts 0. This is every session's parse
// offset: it changes whenever the agent writes.
int64_t DatabaseSize(const std::string& path);

// Go filepath.Clean for slash-separated paths: repeated and trailing slashes,
// "." and ".." elements resolved lexically; "" gives ".".
std::string CleanPath(std::string_view path);

// `path` made absolute against the working directory, then cleaned. Fails only
// when the working directory cannot be read.
base::Result<std::string> AbsPath(std::string_view path);

}  // namespace strovia::parsers::dbwalk
