/*
 * Checks how a failure's payload and text together decide what ExitStatus prints and returns. A
 * table sends plain, usage and reported failures through it, some of them wrapped in further
 * context, and a second test checks that a usage error still leads back to its cause.
 */
#include "cli/internal/clibase/command.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::clibase {
namespace {

TEST(ExitStatus, PrintsTheFailureOnceAndPicksTheStatus) {
  const base::Error cause = base::NewError("open local store: disk full");
  struct Case {
    std::string name;
    base::Status status;
    int want_status;
    std::string want_err;
  };
  // The wrapped rows show that the payload is found beneath added context: a usage error keeps
  // status 2 with the longer text, and a reported failure stays silent. Status 3 shows that a
  // value without a named constant passes through as it is.
  const std::vector<Case> cases = {
      {"success", base::Ok(), kStatusOK, ""},
      {"failure", base::Fail(base::Wrap(cause, "search failed")), kStatusFailure,
       "search failed: open local store: disk full\n"},
      {"several lines", base::Fail(base::NewError("help\n\nUsage:\n  x")), kStatusFailure,
       "help\n\nUsage:\n  x\n"},
      // Printed as it stands: a text's own line feed is not swallowed.
      {"text that ends a line", base::Fail(base::NewError("x\n")), kStatusFailure, "x\n\n"},
      {"empty text", base::Fail(base::NewError("")), kStatusFailure, "\n"},
      {"usage", base::Fail(UsageError("search failed: query is required")), kStatusUsage,
       "search failed: query is required\n"},
      {"usage wrapped in context", base::Fail(base::Wrap(UsageError(cause), "pack failed")),
       kStatusUsage, "pack failed: open local store: disk full\n"},
      {"reported", base::Fail(Reported()), kStatusFailure, ""},
      {"reported usage", base::Fail(Reported(kStatusUsage)), kStatusUsage, ""},
      {"reported wrapped in context", base::Fail(base::Wrap(Reported(), "import failed")),
       kStatusFailure, ""},
      {"exit status 0", FromExitStatus(0), kStatusOK, ""},
      {"exit status 1", FromExitStatus(1), kStatusFailure, ""},
      {"exit status 3", FromExitStatus(3), 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each case lets the exact comparison catch a failure printed twice.
    std::ostringstream err;
    EXPECT_EQ(ExitStatus(c.status, err), c.want_status);
    EXPECT_EQ(err.str(), c.want_err);
  }
}

TEST(UsageError, KeepsTheTextAndTheCause) {
  const base::Error cause = base::NewError("--limit must be a positive integer");
  const base::Error usage = UsageError(cause);
  EXPECT_EQ(usage.message(), cause.message());
  // Equal text is not enough: the cause itself must remain reachable through the usage error.
  EXPECT_TRUE(base::Is(usage, cause));
}

}  // namespace
}  // namespace strovia::clibase
