// The accept loop's scan of a chunked body it gathers: where the body ends,
// that more must come, or that it can never be one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/apiserve/httpmodule/accept_loop.h"

namespace strovia_http {
namespace {

TEST(ChunkedEndTest, FindsTheEndOnlyOfAWholeWellFormedBody) {
  constexpr size_t kMore = kChunkedMore;
  constexpr size_t kBad = kChunkedMalformed;
  struct Case {
    const char* name;
    std::string body;
    size_t want;  // one past the end, kMore or kBad
  };
  const std::vector<Case> cases = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", 13},
      {"upper-case size and extension", "A;name=v\r\n0123456789\r\n0\r\n\r\n", 27},
      {"trailers", "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", 21},
      {"followed by the next request", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 11},
      {"size line cut", "3", kMore},
      {"data cut", "3\r\nab", kMore},
      {"last chunk without its blank line", "3\r\nabc\r\n0\r\n", kMore},
      {"inside trailers", "0\r\nX-Sum: 1\r\n", kMore},
      {"not a size", "zz\r\nab\r\n", kBad},
      {"no size", "\r\nab\r\n", kBad},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", kBad},
      {"size past any body", "1000000000000000\r\n", kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pos = 0;
    EXPECT_EQ(ChunkedEnd(c.body, pos), c.want);
  }
}

TEST(ChunkedEndTest, ResumesAfterTheWholeChunksSeen) {
  std::string in = "GET\r\n\r\n3\r\nabc\r\n2\r\nd";
  size_t pos = 7;
  EXPECT_EQ(ChunkedEnd(in, pos), kChunkedMore);
  EXPECT_EQ(pos, 15u);  // the second chunk's size line
  in += "e\r\n0\r\n\r\n";
  EXPECT_EQ(ChunkedEnd(in, pos), in.size());
}

}  // namespace
}  // namespace strovia_http
