// Files for the fuzz entries: a scratch directory per process, the input
// spread over several files, and a small SQLite database built from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strovia::fuzz {

// The process's scratch directory, made on first use under $TMPDIR (or
// /tmp) and removed at exit. Making it points HOME at its "home".
const std::string& ScratchDir();

// ScratchDir()/name, emptied and made anew.
std::string FreshDir(std::string_view name);

// Writes the input into `dir` as files and returns their paths, the first
// one first. An input that begins with "=== " holds several files, each a
// line "=== <relative path>" followed by its bytes up to the next such line
// (the line feed before it excluded); any other input is the one file
// `default_name`. A path that is absolute or leaves `dir` is passed over.
std::vector<std::string> WriteTree(const std::string& dir, std::string_view input,
                                   std::string_view default_name);

// Runs the input as SQL statements on a new SQLite database at `path`,
// statement by statement; one that fails is skipped. Only tables, indexes
// and their rows can be made: attaching files, views, triggers, pragmas and
// the like are refused, and every statement is bounded in time and size, so
// the input changes nothing outside this one file. Nothing is made when the
// file cannot be opened (the input made its name a directory).
void LoadSQL(const std::string& path, std::string_view sql);

// The input cut at the first line feed: {first line, rest}; {"", input}
// when there is none.
std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view input);

}  // namespace strovia::fuzz
