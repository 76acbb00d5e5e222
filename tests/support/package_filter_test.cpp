/*
 * Checks the three filter functions with tables of literal names and paths. The paths need not
 * exist, since DefinedIn works on their text alone. The last test combines the other two
 * functions' rules through PackageFilter.
 */
#include "tests/support/package_filter.h"

#include <gtest/gtest.h>

namespace strovia::testsupport {
namespace {

// "Suite.Na?e" rejects "Suite.Nae" because `?` must take exactly one character: it takes the "e"
// and leaves nothing for the last letter. In "*-Other.*:Suite.Name" the pattern after the colon is
// still negative, so the test is excluded.
TEST(FilterMatchesTest, PositiveAndNegativePatterns) {
  struct Case {
    const char* filter;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "Suite.Name", true},
      {"", "Suite.Name", true},
      {"Suite.*", "Suite.Name", true},
      {"Suite.*", "SuiteTwo.Name", false},
      {"Suite*", "SuiteTwo.Name", true},
      {"Other.*:Suite.Na?e", "Suite.Name", true},
      {"Other.*:Suite.Na?e", "Suite.Nae", false},
      {"*Name", "Suite.Names", false},
      {"*a*e*", "Suite.Name", true},
      {"-Suite.*", "Suite.Name", false},
      {"-Suite.*", "Other.Name", true},
      {"*-Other.*:Suite.Name", "Suite.Name", false},
      {"Suite.*-Suite.Slow*", "Suite.Fast", true},
      {"Suite.*-Suite.Slow*", "Suite.SlowOne", false},
      {"Param/Suite.Name/*", "Param/Suite.Name/3", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterMatches(c.filter, c.name), c.want) << c.filter << " on " << c.name;
  }
}

// The parent directory has to be equal as a whole, so a subdirectory, a longer sibling name such
// as clibase, or the same tail under another root does not count.
TEST(DefinedInTest, OnlyTheDirectoryItselfNotItsSubdirectoriesOrNamesakes) {
  struct Case {
    const char* file;
    const char* dir;
    bool want;
  } cases[] = {
      {"/src/core/base/files_test.cpp", "/src/core/base", true},
      {"/src/core/base/files_test.cpp", "/src/core/base/", true},
      {"../../core/base/files_test.cpp", "/src/core/base", true},  // relative to /src/build/test
      {"core/base/files_test.cpp", "/src/core/base", false},  // that is /src/build/test/core/base
      {"/src/core/base/http/http_test.cpp", "/src/core/base", false},
      {"/src/core/base/http/http_test.cpp", "/src/core/base/http", true},
      {"/src/cli/internal/cli/run_test.cpp", "/src/cli", false},
      {"/other/src/cli/internal/cli/run_test.cpp", "/src/cli/internal/cli", false},
      {"/src/cli/internal/clibase/flagset_test.cpp", "/src/cli/internal/cli",
       false},  // a sibling sharing the prefix
      {"/src/notcore/base/files_test.cpp", "/src/core/base", false},
      {"/src/core/base/../base/files_test.cpp", "/src/core/base", true},
  };
  for (const Case& c : cases) {
    // The compile directory is the same for each row and matters only to the relative files.
    EXPECT_EQ(DefinedIn(c.file, c.dir, "/src/build/test"), c.want) << c.file << " in " << c.dir;
  }
}

TEST(PackageFilterTest, SelectsThePackagesTestsWithinTheUsersFilter) {
  const std::vector<TestPlace> tests = {
      {"Files.Read", "/src/core/base/files_test.cpp"},
      {"Files.Write", "../../core/base/files_test.cpp"},
      {"Http.Get", "/src/core/base/http/http_test.cpp"},
      {"Store.Open", "/src/core/store/sqlite/store_test.cpp"},
  };
  const char* build = "/src/build/test";
  // Files.Write is recorded with a relative path and still counts, and the names keep the order of
  // the input.
  EXPECT_EQ(PackageFilter(tests, "/src/core/base", build, "*"), "Files.Read:Files.Write");
  EXPECT_EQ(PackageFilter(tests, "/src/core/base", build, "*Write"), "Files.Write");
  // A filter with only a negative part starts from all tests, which leaves Files.Write of the two
  // in this directory.
  EXPECT_EQ(PackageFilter(tests, "/src/core/base", build, "-Files.Read"), "Files.Write");
  EXPECT_EQ(PackageFilter(tests, "/src/core/base/http", build, "*"), "Http.Get");
  // Store.Open passes the user's filter but lies in another directory, so nothing is left; the
  // next check gets the same answer from a directory without tests.
  EXPECT_EQ(PackageFilter(tests, "/src/core/base", build, "Store.*"), "-*");
  EXPECT_EQ(PackageFilter(tests, "/src/cli", build, "*"), "-*");
}

}  // namespace
}  // namespace strovia::testsupport
