// Selecting one package's tests out of a test executable that holds several
// packages: the tests defined in the package's directory, as far as the
// filter given on the command line lets them run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strovia::testsupport {

struct TestPlace {
  std::string FullName;  // "Suite.Name"
  std::string File;      // as the compiler saw it: absolute or relative
};

// Whether a GoogleTest filter ("pos:pos-neg:neg", with * and ?) selects the
// test; an empty filter, or one with only negative patterns, starts from all.
bool FilterMatches(std::string_view filter, std::string_view full_name);

// Whether `file` lies directly in `dir` (an absolute path), not below it.
// The compiler records the file as it was named: absolute, or relative to the
// directory the compiler ran in, `compile_dir` (a compiler cache can rewrite
// absolute paths that way).
bool DefinedIn(std::string_view file, std::string_view dir, std::string_view compile_dir);

// The filter that runs exactly the tests among `tests` defined in `dir` that
// `user_filter` selects; "-*" (no test) when there is none.
std::string PackageFilter(const std::vector<TestPlace>& tests, std::string_view dir,
                          std::string_view compile_dir, std::string_view user_filter);

}  // namespace strovia::testsupport
