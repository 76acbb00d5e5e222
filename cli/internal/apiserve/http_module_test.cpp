/*
 * These tests check that opening an unusable transport module gives a readable error, and that a
 * program with the transport linked in gets that one on every load.
 */
#include "cli/internal/apiserve/http_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::apiserve::internal {
namespace {

using ::testing::StartsWith;

TEST(HttpModuleTest, AModuleThatCannotServeIsAClearError) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/strovia-api-http.so",
       "load local API server: /nonexistent/strovia-api-http.so: cannot open shared object file"},
      // A library that loads but is no transport module.
      {"libz.so.1", "load local API server: libz.so.1 lacks strovia_http_module_v5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto module = OpenHttpTransportModule(c.path);
    ASSERT_FALSE(module.has_value());
    // Only the start is compared, because the loader's own text may go on after it.
    EXPECT_THAT(module.error().message(), StartsWith(c.error));
  }
}

TEST(HttpModuleTest, TestProgramsUseTheLinkedTransport) {
  auto first = LoadHttpTransport();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, strovia_http_module_v5());
  auto second = LoadHttpTransport();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace strovia::apiserve::internal
