// The main of every test executable. Beside GoogleTest's and GoogleMock's
// own flags it takes --strovia_tests_in=<dir>: run only the tests defined in
// that directory (one package's tests; a relative path is taken from the
// project root), which is how ctest runs each package out of an executable
// that holds a whole layer.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/package_filter.h"

int main(int argc, char** argv) {
  constexpr std::string_view kFlag = "--strovia_tests_in=";
  std::string package_dir;
  bool by_package = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      package_dir = arg.substr(kFlag.size());
      by_package = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;

  ::testing::InitGoogleMock(&argc, argv);
  if (by_package) {
    std::vector<strovia::testsupport::TestPlace> tests;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const ::testing::TestInfo& info = *suite.GetTestInfo(t);
        tests.push_back({std::string(info.test_suite_name()) + "." + info.name(), info.file()});
      }
    }
    // A package none of whose tests made it into the executable must not
    // pass as a package whose tests all passed.
    if (!package_dir.starts_with('/'))
      package_dir = std::string(STROVIA_SOURCE_DIR) + "/" + package_dir;
    using strovia::testsupport::PackageFilter;
    if (PackageFilter(tests, package_dir, STROVIA_COMPILE_DIR, "*") == "-*") {
      std::cerr << "no tests defined in " << package_dir << " are linked into " << argv[0] << "\n";
      return 1;
    }
    GTEST_FLAG_SET(filter,
                   PackageFilter(tests, package_dir, STROVIA_COMPILE_DIR, GTEST_FLAG_GET(filter)));
  }
  return RUN_ALL_TESTS();
}
