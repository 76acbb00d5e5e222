/*
 * Exercises Time and Duration through exact expected values, most of them written out as tables of
 * cases. Text, calendar fields and Unix counts are converted one way and often back again, so an
 * error in either direction shows up as a mismatch. Many checks sit on edges: the zero time,
 * instants before 1970, leap days, years outside 0..9999 and the limits of int64_t. Comparisons
 * between Time values go by instant, so tests that care about the offset check it through Offset()
 * or the formatted text.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace strovia::base {
namespace {

// The zero time lies 62135596800 seconds before the Unix epoch, so Unix(0) must not count as
// unset.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  Time::Civil c = zero.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time::FromCivil({1, 1, 1, 0, 0, 0, 0}, 0), zero);
  EXPECT_TRUE(Time::FromCivil({1, 1, 1, 0, 0, 0, 0}, 0).IsZero());
}

TEST(Time, CivilRoundTrip) {
  struct Case {
    Time::Civil c;
    int64_t unix;
  };
  // The case of -1 needs division that rounds down: it is the last second of 1969-12-31, not a
  // moment on 1970-01-01. The years 1600 and 2000 are divisible by 400 and so keep their 29
  // February, unlike other century years.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{2000, 2, 29, 12, 0, 0, 0}, 951825600},
      {{1969, 12, 31, 23, 59, 59, 0}, -1},
      {{2026, 1, 2, 10, 0, 0, 0}, 1767348000},
      {{1600, 3, 1, 0, 0, 0, 0}, -11670912000},
  };
  for (const auto& c : cases) {
    Time t = Time::FromCivil(c.c, 0);
    EXPECT_EQ(t.UnixSeconds(), c.unix) << c.c.year;
    Time::Civil back = t.ToCivil();
    EXPECT_EQ(back.year, c.c.year);
    EXPECT_EQ(back.month, c.c.month);
    EXPECT_EQ(back.day, c.c.day);
    EXPECT_EQ(back.second, c.c.second);
  }
  // Months past December carry into the next year.
  EXPECT_EQ(Time::FromCivil({2025, 13, 1, 0, 0, 0, 0}, 0),
            Time::FromCivil({2026, 1, 1, 0, 0, 0, 0}, 0));
}

// Noon at two hours east of UTC is written as 10:00 UTC. The decoded value still equals t although
// its offset differs, because equality compares instants.
TEST(Time, ArchiveCodec) {
  Time t = Time::FromCivil({2026, 1, 2, 12, 0, 0, 500'000'000}, 2 * 3600);
  EXPECT_EQ(EncodeArchiveTime(t), "2026-01-02T10:00:00.500000000Z");
  EXPECT_EQ(EncodeArchiveTime(Time()), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(DecodeArchiveTime("2026-01-02T10:00:00.500000000Z"), t);
  EXPECT_TRUE(DecodeArchiveTime("0001-01-01T00:00:00.000000000Z").IsZero());
  // A date alone, a missing zone, month 13 and trailing text all decode to the zero time, so a
  // caller cannot tell bad text from a stored zero.
  for (std::string_view garbage : {"", "garbage", "2026-01-02", "2026-01-02T10:00:00",
                                   "2026-13-02T10:00:00Z", "2026-01-02T10:00:00Zjunk"}) {
    EXPECT_TRUE(DecodeArchiveTime(garbage).IsZero()) << garbage;
  }
  // Fixed width makes text order time order.
  EXPECT_LT(EncodeArchiveTime(Time::Unix(9, 999'999'999)), EncodeArchiveTime(Time::Unix(10)));
}

TEST(Time, RFC3339RoundTripKeepsOffset) {
  // These texts are already in the form the formatter writes: no trailing zeros in the fraction,
  // and Z for a zero offset. That is why the result can be compared character for character.
  const char* texts[] = {
      "2026-01-02T12:00:00.5+02:00",    "2026-01-02T12:00:00-05:30",
      "2026-01-02T12:00:00.123456789Z", "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z", "2024-02-29T00:00:00.01Z",
  };
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    auto back = FormatRFC3339Nano(*t);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
  }
  auto t = ParseRFC3339("2026-01-02T12:00:00.5+02:00");
  EXPECT_EQ(t->Offset(), 7200);
  EXPECT_EQ(t->UnixSeconds(), Time::FromCivil({2026, 1, 2, 10, 0, 0, 0}, 0).UnixSeconds());
  EXPECT_EQ(*FormatRFC3339(*t), "2026-01-02T12:00:00+02:00");
  EXPECT_EQ(*FormatRFC3339Nano(t->UTC()), "2026-01-02T10:00:00.5Z");
  // An offset of +00:00 comes back as Z, so this input cannot be part of the round-trip table
  // above.
  EXPECT_EQ(*FormatRFC3339Nano(*ParseRFC3339("2026-01-02T12:00:00+00:00")), "2026-01-02T12:00:00Z");
  // Digits below a nanosecond are dropped.
  EXPECT_EQ(ParseRFC3339("2026-01-02T12:00:00.1234567891Z")->Nanosecond(), 123456789);
}

TEST(Time, RFC3339Rejects) {
  // The parser is strict about form and range: an upper-case T and Z, digits after the point,
  // two-digit offset hours with a colon, and days that exist in the given month. Second 60 is
  // refused, so leap seconds cannot be read.
  const char* bad[] = {
      "",
      "2026-01-02",
      "2026-01-02 12:00:00Z",
      "2026-01-02t12:00:00Z",
      "2026-01-02T12:00:00",
      "2026-01-02T12:00:00z",
      "2026-01-02T12:00:00.Z",
      "2026-02-30T12:00:00Z",
      "2025-02-29T12:00:00Z",
      "2026-00-10T12:00:00Z",
      "2026-01-02T24:00:00Z",
      "2026-01-02T12:60:00Z",
      "2026-01-02T12:00:60Z",
      "2026-01-02T12:00:00+2:00",
      "2026-01-02T12:00:00+24:00",
      "2026-01-02T12:00:00+0200",
      "26-01-02T12:00:00Z",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  struct Message {
    const char* text;
    const char* message;
  };
  // The wording is part of the contract. Bytes outside ASCII are quoted one by one, so U+00E9
  // appears as its two UTF-8 bytes, \xc3\xa9. Range errors and extra text leave out the layout,
  // while a failed match names it.
  const Message messages[] = {
      {"2026-02-30T12:00:00Z", R"(parsing time "2026-02-30T12:00:00Z": day out of range)"},
      {"2026-01-02T12:00:00Zjunk",
       R"(parsing time "2026-01-02T12:00:00Zjunk": extra text: "junk")"},
      {"2026-01-02x",
       R"(parsing time "2026-01-02x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "T")"},
      {"2026-01-02T12:00:00\u00e9",
       R"(parsing time "2026-01-02T12:00:00\xc3\xa9" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc3\xa9" as "Z07:00")"},
  };
  for (const auto& m : messages) EXPECT_EQ(ParseRFC3339(m.text).error().message(), m.message);
}

// Years 0 and 9999 are the last ones RFC 3339 text can hold, so 10000 and -1 must fail here while
// the archive text still writes them.
TEST(Time, YearOutsideRangeIsAnError) {
  Time y10000 = Time::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0);
  EXPECT_FALSE(FormatRFC3339Nano(y10000).has_value());
  EXPECT_FALSE(FormatRFC3339(y10000).has_value());
  Time before_year_0 = Time::FromCivil({-1, 6, 1, 0, 0, 0, 0}, 0);
  EXPECT_FALSE(FormatRFC3339Nano(before_year_0).has_value());
  EXPECT_TRUE(FormatRFC3339Nano(Time::FromCivil({0, 1, 1, 0, 0, 0, 0}, 0)).has_value());
  // The archive text has no failure; it writes the year Go's way.
  EXPECT_EQ(EncodeArchiveTime(y10000), "10000-01-01T00:00:00.000000000Z");
  // A negative year is a sign followed by four padded digits.
  EXPECT_EQ(EncodeArchiveTime(before_year_0), "-0001-06-01T00:00:00.000000000Z");
  // Extreme instants do not overflow.
  Time far = Time::Unix(std::numeric_limits<int64_t>::max() / 2);
  EXPECT_FALSE(FormatRFC3339Nano(far).has_value());
}

// Nanoseconds stay in 0..999999999 and the seconds carry the sign, so -1 ms is stored as second -1
// plus 999000000 ns.
TEST(Time, UnixConversionsSaturate) {
  EXPECT_EQ(Time::UnixMilli(-1).UnixSeconds(), -1);
  EXPECT_EQ(Time::UnixMilli(-1).Nanosecond(), 999'000'000);
  EXPECT_EQ(Time::UnixMilli(1500).UnixMilliseconds(), 1500);
  EXPECT_EQ(Time::UnixMicro(-1).Nanosecond(), 999'999'000);
  // The smallest value splits into -9223372037 s and 145224192 ns. The seconds alone, multiplied
  // back to nanoseconds, would overflow, so the conversion has to handle both parts together.
  EXPECT_EQ(Time::UnixNano(std::numeric_limits<int64_t>::min()).UnixNanoseconds(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::Unix(0, -1).UnixSeconds(), -1);
  EXPECT_EQ(Time::Unix(0, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time().UnixNanoseconds(), std::numeric_limits<int64_t>::min());  // year 1 does not fit
  EXPECT_EQ(Time::Unix(std::numeric_limits<int64_t>::max()).UnixMilliseconds(),
            std::numeric_limits<int64_t>::max());
  // The 2'000'000'000 ns would carry two more seconds into a count already at its maximum, so the
  // sum clamps.
  EXPECT_EQ(Time::Unix(std::numeric_limits<int64_t>::max(), 2'000'000'000).UnixSeconds(),
            std::numeric_limits<int64_t>::max());
}

TEST(Time, Arithmetic) {
  Time a = Time::Unix(100, 500);
  Time b = a.Add(90 * kSecond + 600);
  EXPECT_EQ(b.UnixSeconds(), 190);
  EXPECT_EQ(b.Nanosecond(), 1100);
  EXPECT_EQ(b.Sub(a), 90 * kSecond + 600);
  EXPECT_EQ(a.Add(-kSecond).Sub(a), -kSecond);
  EXPECT_EQ(Time().Sub(Time::Unix(std::numeric_limits<int64_t>::max())),
            std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(a.WithOffset(3600) == a);  // the offset is not part of the instant
  // 3725 s is 1h2m5s, which drops to 3720 along with the 7 ns. The next check shows rounding
  // toward the past: -1 goes to -3600, not to 0.
  EXPECT_EQ(Time::Unix(3725, 7).Truncate(kMinute), Time::Unix(3720));
  EXPECT_EQ(Time::Unix(-1).Truncate(kHour), Time::Unix(-3600));
  EXPECT_EQ(a.Truncate(0), a);
  EXPECT_EQ(a.Add(kHour).Offset(), a.Offset());
}

TEST(Duration, ParseAndFormat) {
  struct Case {
    const char* text;
    Duration d;
    const char* formatted;
  };
  // Input and output spellings differ on purpose: "+.5h" prints as "30m0s", and "us" prints with
  // the micro sign. The smallest duration has a magnitude one larger than the greatest, so it can
  // be read only if the sign is taken into account in the overflow check.
  const Case cases[] = {
      {"0", 0, "0s"},
      {"0s", 0, "0s"},
      {"1ns", 1, "1ns"},
      {"1.5us", 1500, "1.5\u00b5s"},
      {"1.5\u00b5s", 1500, "1.5\u00b5s"},
      {"500ms", 500 * kMillisecond, "500ms"},
      {"1m30s", 90 * kSecond, "1m30s"},
      {"-2m", -2 * kMinute, "-2m0s"},
      {"1h2m3.5s", kHour + 2 * kMinute + 3500 * kMillisecond, "1h2m3.5s"},
      {"+.5h", 30 * kMinute, "30m0s"},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min(),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.d) << c.text;
    EXPECT_EQ(FormatDuration(c.d), c.formatted);
    EXPECT_EQ(*ParseDuration(FormatDuration(c.d)), c.d);
  }
}

TEST(Duration, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 3000000h is about 1.08e19 ns, above the limit of about 9.22e18, and 9223372036854775808ns is
  // one too many without a minus sign. Both report an invalid duration rather than clamp.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"x1s", R"(time: invalid duration "x1s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

}  // namespace
}  // namespace strovia::base
