/*
 * Pins down the behaviour callers rely on in the shared parser helpers: error wrapping, id
 * building, text lookup, timestamps and the session span. Each test calls the helpers directly on
 * small literal inputs and touches no files, so the paths in the cases need not exist.
 */
#include "core/parsers/parser.h"

#include <gtest/gtest.h>

#include "core/base/json/value.h"

namespace strovia::parsers {
namespace {

TEST(MalformedErrorf, KeepsTextAndUnwrapsToCauseAndSentinel) {
  base::Error inner = base::NewError("inner");
  base::Error cause = base::Wrap(inner, "decode");
  base::Error err = MalformedErrorf("parse {} {} line {}: {}", "codex", "a.jsonl", 3, cause);
  EXPECT_EQ(err.message(), "parse codex a.jsonl line 3: decode: inner");
  EXPECT_TRUE(base::Is(err, ErrMalformedSource));
  // Wrapping must keep the whole chain reachable: the direct cause, what it wraps, and the
  // sentinel.
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(base::Is(err, inner));
  EXPECT_TRUE(IsMalformed(err));
  // Exactly two causes in a fixed order, the real cause first and the sentinel second; the
  // sentinel must not be reachable through the first.
  ASSERT_EQ(err.causes().size(), 2u);
  EXPECT_TRUE(base::Is(err.causes()[1], ErrMalformedSource));
  EXPECT_FALSE(base::Is(err.causes()[0], ErrMalformedSource));
}

TEST(MalformedErrorf, WithoutCauseIsStillMalformed) {
  base::Error err = MalformedErrorf("parse native memory {}: empty file", "x.md");
  EXPECT_EQ(err.message(), "parse native memory x.md: empty file");
  EXPECT_TRUE(IsMalformed(err));
  // A plain error, as for a failed open, must not count as malformed, since callers treat the two
  // differently.
  EXPECT_FALSE(IsMalformed(base::NewError("open x: denied")));
}

TEST(LogicalSourceSessionID, Cases) {
  struct Case {
    std::string path, explicit_id, want;
  };
  // The last three cases cover an explicit id that is trimmed, a blank one that falls back to the
  // file name, and a trailing slash that PathBase ignores.
  const Case cases[] = {
      {"/a/b/session-1.jsonl", "", "session-1"},
      {"/a/b/one.two.jsonl", "", "one.two"},
      {"/a/b/README", "", "README"},
      {"/a/b/.hidden", "", ""},
      {"/a/b/x.jsonl", "  given id \t", "given id"},
      {"/a/b/x.jsonl", "   ", "x"},
      {"/a/dir/", "", "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.explicit_id);
    ParseOptions options;
    options.SourceSessionID = c.explicit_id;
    EXPECT_EQ(LogicalSourceSessionID(c.path, options), c.want);
  }
}

TEST(StableID, JoinsTrimsLowersAndReplacesBlanks) {
  EXPECT_EQ(StableID({"claude_code", "Abc Def"}), "claude_code:abc_def");
  EXPECT_EQ(StableID({" claude_code", "X "}), "claude_code:x");
  // Lower-casing reaches beyond ASCII, so a plain byte-wise tolower would fail here.
  EXPECT_EQ(StableID({"codex", "ÄB"}), "codex:äb");
  // A colon inside a part is not escaped: {"codex", "a", "b"} would give the same id.
  EXPECT_EQ(StableID({"codex", "a:b"}), "codex:a:b");
}

TEST(PositionalIDs, ZeroPaddedToFourDigits) {
  EXPECT_EQ(PositionalMessageID("s", 0), "s:message:0000");
  EXPECT_EQ(PositionalMessageID("s", 42), "s:message:0042");
  // Four digits is the least width, not a cap; longer numbers are kept whole.
  EXPECT_EQ(PositionalMessageID("s", 123456), "s:message:123456");
  EXPECT_EQ(PositionalEventID("s", 7), "s:event:0007");
}

TEST(ExtractString, FirstNonBlankTextAmongKeys) {
  json::Document doc = json::Parse(R"({"a":"  ","b":5,"c":" hit ","d":"later"})").value();
  // The blank "a" and the number "b" are both passed over, and "d" is not reached once "c" has
  // matched.
  EXPECT_EQ(ExtractString(doc.root(), {"a", "b", "c", "d"}), "hit");
  EXPECT_EQ(ExtractString(doc.root(), {"missing", "b"}), "");
  json::Document list = json::Parse(R"(["a"])").value();
  EXPECT_EQ(ExtractString(list.root(), {"a"}), "");
}

TEST(ParseTimestamp, KeepsOffsetAndRejectsOtherText) {
  base::Time t = ParseTimestamp("2026-01-02T10:00:00.123456789+02:00");
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  // 10:00 at +02:00 is 08:00 UTC, so the offset is kept for display yet still counts in the
  // instant.
  EXPECT_EQ(t.UTC().ToCivil().hour, 8);
  EXPECT_FALSE(ParseTimestamp("2026-01-02T10:00:00Z").IsZero());
  // A date alone and a bare Unix number are refused too; this parser takes full RFC 3339 only.
  for (std::string_view bad : {"", "yesterday", "2026-01-02", "1700000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseTimestamp(bad).IsZero());
  }
}

TEST(WidenSessionSpan, IgnoresZeroAndTracksBothEnds) {
  schema::Session s;
  WidenSessionSpan(s, base::Time());
  EXPECT_TRUE(s.StartedAt.IsZero());
  base::Time mid = base::Time::Unix(200), early = base::Time::Unix(100),
             late = base::Time::Unix(300);
  // The first time sets both ends to 200; 100 then moves only the start and 300 only the end.
  WidenSessionSpan(s, mid);
  WidenSessionSpan(s, early);
  WidenSessionSpan(s, late);
  WidenSessionSpan(s, base::Time());
  EXPECT_EQ(s.StartedAt, early);
  EXPECT_EQ(s.UpdatedAt, late);
}

}  // namespace
}  // namespace strovia::parsers
