/*
 * Checks run-time loading against the system's real libraries: the error text when a library or
 * function is absent, and the sharing of one loaded table.
 */
#include "core/base/http/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::http::internal {
namespace {

using ::testing::HasSubstr;

TEST(CurlLibraryTest, OpenReportsWhatIsMissing) {
  struct Case {
    std::string soname;
    std::string error;  // blank: loads
  };
  const Case cases[] = {
      {kCurlSoname, ""},
      {"libstrovia-no-such-library.so.9", "load libcurl: libstrovia-no-such-library.so.9"},
      // A library that exists but is not libcurl names the first function it lacks.
      {"libz.so.1", "load libcurl: libz.so.1 lacks curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    auto lib = OpenCurlLibrary(c.soname);
    if (c.error.empty()) {
      ASSERT_TRUE(lib.has_value()) << lib.error().message();
      EXPECT_NE(lib->easy_init, nullptr);
      EXPECT_NE(lib->free, nullptr);
      // Calls through a resolved pointer, which shows more than a non-null check: the symbol
      // behaves as the libcurl function it is named for.
      EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
    } else {
      ASSERT_FALSE(lib.has_value());
      EXPECT_THAT(lib.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(CurlLibraryTest, LoadsOnceAndKeepsTheLibrary) {
  auto first = LoadCurl();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = LoadCurl();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  // Comparing addresses proves that both entry points hand out the same cached table, not equal
  // copies. LoadedCurl may be called here because LoadCurl succeeded above.
  EXPECT_EQ(&LoadedCurl(), *first);
}

}  // namespace
}  // namespace strovia::http::internal
