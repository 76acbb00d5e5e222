/*
 * Builds a GoogleTest filter naming the tests defined in one directory that the user's own filter
 * also selects. PackageFilter puts each test through DefinedIn, which compares paths as text
 * without touching the disk, and FilterMatches, which splits the filter into patterns for
 * GlobMatches.
 */
#include "tests/support/package_filter.h"

#include <filesystem>

namespace strovia::testsupport {
namespace {

bool GlobMatches(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last star.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // Remembers where the star's run begins; on a later mismatch the star takes one more
      // character and matching restarts just after it.
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so what is left of the pattern may only be stars, which match nothing.
  return p == pattern.size();
}

bool AnyMatches(std::string_view patterns, std::string_view text) {
  while (true) {
    const size_t colon = patterns.find(':');
    if (GlobMatches(patterns.substr(0, colon), text)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

}  // namespace

bool FilterMatches(std::string_view filter, std::string_view full_name) {
  // Only the first dash splits the filter; colons after it separate further negative patterns.
  const size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  const std::string_view negative =
      dash == std::string_view::npos ? std::string_view() : filter.substr(dash + 1);
  if (positive.empty()) positive = "*";
  return AnyMatches(positive, full_name) && (negative.empty() || !AnyMatches(negative, full_name));
}

bool DefinedIn(std::string_view file, std::string_view dir, std::string_view compile_dir) {
  std::filesystem::path path(file);
  // From /src/build/test, "../../core/base/files_test.cpp" becomes /src/core/base/files_test.cpp
  // once normalised, so its parent is /src/core/base.
  if (path.is_relative()) path = std::filesystem::path(compile_dir) / path;
  const std::filesystem::path want = std::filesystem::path(dir).lexically_normal();
  const std::filesystem::path got = path.lexically_normal().parent_path();
  // "a/b/" normalises to "a/b/" (an empty last element); compare without it.
  auto bare = [](const std::filesystem::path& p) {
    std::string text = p.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
  };
  return bare(got) == bare(want);
}

std::string PackageFilter(const std::vector<TestPlace>& tests, std::string_view dir,
                          std::string_view compile_dir, std::string_view user_filter) {
  std::string filter;
  for (const TestPlace& test : tests) {
    if (!DefinedIn(test.File, dir, compile_dir) || !FilterMatches(user_filter, test.FullName))
      continue;
    if (!filter.empty()) filter += ':';
    filter += test.FullName;
  }
  // An empty filter would select all tests, so finding none has to be spelled out as "-*".
  return filter.empty() ? "-*" : filter;
}

}  // namespace strovia::testsupport
