/*
 * Implements time points, their calendar and RFC 3339 forms, and Go-style duration text. A Time is
 * a count of seconds since 1970, a nanosecond part and a UTC offset; the offset changes the
 * calendar fields and the text, not the instant. Unix brings the nanosecond part into [0,
 * 999999999], and comparison and formatting rely on that. Text is read by RFC3339Parser and turned
 * into an instant by FromCivil; writing runs the other way, through ToCivil and AppendDateTime.
 * Add, Sub and the conversions to Unix counts work in 128 bits and saturate at the int64 limits.
 */
#include "core/base/time.h"

#include <time.h>

#include <limits>

namespace strovia::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Rounds towards negative infinity, where the built-in division rounds towards zero. FloorDiv(-1,
// 86400) is -1, so the second before the epoch falls on day -1 and not on day 0. The divisor must
// not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
  return r;
}

int64_t Clamp128(__int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last, where it shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  // The month term runs from 0 for March to 11 for February, and (153 * month + 2) / 5 gives the
  // days before it: 0 for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // A 400-year era has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, which makes
  // 584388 + 135080 = 719468, so subtracting that constant puts the epoch at day 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999, giving year 399; without it the
  // result would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that follows their March-based year.
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month indexes the table, so callers must have checked that it is 1 to 12.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Go's layout of a year: a sign for negative years, at least four digits.
void AppendYear(std::string& out, int64_t year) {
  // Negating as unsigned keeps the magnitude defined even for the lowest int64, which has no
  // positive counterpart.
  uint64_t abs = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  if (year < 0) out.push_back('-');
  std::string digits = std::to_string(abs);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// Writes exactly two digits, so v must be 0 to 99.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendDateTime(std::string& out, const Time::Civil& c) {
  AppendYear(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
}

// ---- RFC 3339 reading ----

// The quoting of time and duration messages: non-ASCII and control bytes as
// \xNN, so that a message about bad input is plain ASCII.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Bytes are read as unsigned; as negative values they would make the shift below index outside
  // kHex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// Used only as text in error messages; the parser's own steps define the format.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// A cursor over a view it does not own. pos_ moves only past accepted elements, so that on a
// mismatch CannotParse can quote the text from the element that failed.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view s) : s_(s) {}

  // Checks the shape of the whole text first and most field ranges afterwards, so
  // 2023-02-30T00:00:00Z reads through and is then reported as a day out of range. The range of
  // the zone offset is checked earlier, inside Zone.
  Result<Time> Parse() {
    Time::Civil c{};
    c.year = TRY(Digits(4, "2006"));
    TRY(Literal('-', "-"));
    c.month = static_cast<int>(TRY(Digits(2, "01")));
    TRY(Literal('-', "-"));
    c.day = static_cast<int>(TRY(Digits(2, "02")));
    TRY(Literal('T', "T"));
    c.hour = static_cast<int>(TRY(Digits(2, "15")));
    TRY(Literal(':', ":"));
    c.minute = static_cast<int>(TRY(Digits(2, "04")));
    TRY(Literal(':', ":"));
    c.second = static_cast<int>(TRY(Digits(2, "05")));
    // A dot starts a fraction only when a digit follows. Otherwise it is left in place and Zone
    // rejects it.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsDigit(s_[pos_ + 1])) {
      ++pos_;
      int32_t nanos = 0;
      int n = 0;
      for (; pos_ < s_.size() && IsDigit(s_[pos_]); ++pos_, ++n) {
        // Digits past the ninth are below a nanosecond and dropped.
        if (n < 9) nanos = nanos * 10 + (s_[pos_] - '0');
      }
      // Scales short fractions up to nanoseconds: .5 gives 5 after one digit, then eight
      // multiplications make 500000000.
      for (; n < 9; ++n) nanos *= 10;
      c.nanosecond = nanos;
    }
    int32_t offset = TRY(Zone());
    if (pos_ != s_.size()) {
      return Fail(
          Errorf("parsing time {}: extra text: {}", TimeQuote(s_), TimeQuote(s_.substr(pos_))));
    }
    // The month check must come before the day check, because DaysIn uses the month as an index.
    if (c.month < 1 || c.month > 12) return RangeError("month");
    if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return RangeError("day");
    if (c.hour > 23) return RangeError("hour");
    if (c.minute > 59) return RangeError("minute");
    // Second 60 is refused, so leap seconds cannot be read.
    if (c.second > 59) return RangeError("second");
    return Time::FromCivil(c, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  Error CannotParse(std::string_view element) const {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", TimeQuote(s_),
                  TimeQuote(kRFC3339Layout), TimeQuote(s_.substr(pos_)), TimeQuote(element));
  }
  std::unexpected<Error> RangeError(std::string_view field) const {
    return Fail(Errorf("parsing time {}: {} out of range", TimeQuote(s_), field));
  }

  // Reads exactly n digits and advances only after all of them match. The callers ask for at most
  // four, so the value cannot overflow.
  Result<int64_t> Digits(int n, std::string_view element) {
    if (pos_ + static_cast<size_t>(n) > s_.size()) return Fail(CannotParse(element));
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + static_cast<size_t>(i)];
      if (!IsDigit(c)) return Fail(CannotParse(element));
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(n);
    return v;
  }

  Status Literal(char c, std::string_view element) {
    if (pos_ >= s_.size() || s_[pos_] != c) return Fail(CannotParse(element));
    ++pos_;
    return Ok();
  }

  // Returns the offset in seconds, positive for a plus sign: -05:30 gives -(5 * 3600 + 30 * 60) =
  // -19800.
  Result<int32_t> Zone() {
    if (pos_ < s_.size() && s_[pos_] == 'Z') {
      ++pos_;
      return 0;
    }
    if (pos_ >= s_.size() || (s_[pos_] != '+' && s_[pos_] != '-')) {
      return Fail(CannotParse("Z07:00"));
    }
    const size_t start = pos_;
    const int sign = s_[pos_] == '-' ? -1 : 1;
    ++pos_;
    // Each step runs only if the one before it succeeded, and a failure is handed along to the
    // single check below.
    auto hours = Digits(2, "Z07:00");
    auto colon = hours ? Literal(':', "Z07:00") : Status(Fail(hours.error()));
    auto minutes = colon ? Digits(2, "Z07:00") : Result<int64_t>(Fail(colon.error()));
    if (!minutes) {
      // Goes back to the sign, so that the message quotes the whole zone and not just its unread
      // rest.
      pos_ = start;
      return Fail(CannotParse("Z07:00"));
    }
    if (*hours > 23 || *minutes > 59) {
      return Fail(Errorf("parsing time {}: time zone offset out of range", TimeQuote(s_)));
    }
    return static_cast<int32_t>(sign * (*hours * 3600 + *minutes * 60));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

Result<std::string> FormatRFC3339Impl(const Time& t, bool with_fraction) {
  const Time::Civil c = t.ToCivil();
  // The test uses the local year, so an instant late in 9999 UTC can fail once a positive offset
  // carries it into 10000.
  if (c.year < 0 || c.year > 9999) {
    return Fail(Errorf("format time: year {} outside of range [0,9999]", c.year));
  }
  std::string out;
  // The longest result: 19 characters of date and time, 10 of fraction and 6 of zone.
  out.reserve(35);
  AppendDateTime(out, c);
  if (with_fraction && c.nanosecond != 0) {
    std::string frac(9, '0');
    int32_t n = c.nanosecond;
    for (int i = 8; i >= 0; --i, n /= 10)
      frac[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
    // Drops trailing zeros, so 120000000 prints as .12. The nonzero check above guarantees that a
    // digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  int32_t offset = t.Offset();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    Append2(out, minutes / 60);
    out.push_back(':');
    Append2(out, minutes % 60);
  }
  return out;
}

// ---- durations ----

constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// Gives the unit's length in nanoseconds, or 0 for an unknown unit. Microseconds may be spelled
// with the micro sign U+00B5 or the Greek mu U+03BC.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

// ---- Time ----

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    // The built-in remainder takes the sign of nsec, so a negative one borrows a second: -1
    // becomes 999999999 with a carry of -1.
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --carry;
    }
    sec = SaturatingAdd(sec, carry);
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

// Splitting before scaling keeps the product small. For -1 the parts are 0 seconds and -1000000
// nanoseconds, which Unix turns into second -1 plus 999000000.
Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, ms % 1000 * 1'000'000); }
Time Time::UnixMicro(int64_t us) { return Unix(us / 1'000'000, us % 1'000'000 * 1000); }
Time Time::UnixNano(int64_t ns) { return Unix(ns / kNanosPerSecond, ns % kNanosPerSecond); }

// The nanosecond part is never negative, so the result rounds down for times before 1970 too.
int64_t Time::UnixMilliseconds() const {
  return Clamp128(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000);
}

// An int64 of nanoseconds spans about 292 years on each side of 1970; times beyond that give the
// nearest limit.
int64_t Time::UnixNanoseconds() const {
  return Clamp128(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

// The same instant seen at another offset; seconds and nanoseconds stay as they are.
Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ + d;
  __int128 sec = total / kNanosPerSecond;
  __int128 nsec = total % kNanosPerSecond;
  // Borrows a second, as Unix does, to keep the nanosecond part in range when the total is
  // negative.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  Time t = *this;
  t.sec_ = Clamp128(sec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  return Clamp128((static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond +
                  (nsec_ - other.nsec_));
}

Time Time::Truncate(Duration d) const {
  if (d <= 0) return *this;
  // Multiples of d are counted from kZeroSec and not from 1970, which decides where the steps fall
  // when d does not divide the distance between the two.
  __int128 since_zero = (static_cast<__int128>(sec_) - kZeroSec) * kNanosPerSecond + nsec_;
  __int128 r = since_zero % d;
  // Makes the remainder non-negative, so times before kZeroSec also round towards the past.
  if (r < 0) r += d;
  return Add(-static_cast<Duration>(r));
}

// Ignores the offset, so one instant shown in two zones compares equal.
int Time::Compare(const Time& o) const {
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time::Civil Time::ToCivil() const {
  const int64_t local = SaturatingAdd(sec_, offset_);
  // Flooring keeps secs within 0 to 86399 before 1970 as well: a local value of -1 gives day -1
  // and second 86399, which is 1969-12-31 23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::FromCivil(const Civil& c, int32_t offset_seconds) {
  // Months outside 1..12 carry into the year, as days and clock fields carry
  // through the arithmetic below.
  int64_t month0 = static_cast<int64_t>(c.month) - 1;
  // Month 13 becomes January of the next year, and month 0 becomes December of the year before.
  int64_t year = c.year + FloorDiv(month0, 12);
  month0 -= FloorDiv(month0, 12) * 12;
  // Starts from the first of the month and adds the days, so January 32 comes out as February 1.
  __int128 days =
      DaysFromCivil(year, static_cast<int>(month0 + 1), 1) + static_cast<__int128>(c.day) - 1;
  // The fields are local time, so the offset is subtracted: midnight at +05:30 is 18:30 UTC on the
  // previous day.
  __int128 secs = days * kSecondsPerDay + static_cast<__int128>(c.hour) * 3600 +
                  static_cast<__int128>(c.minute) * 60 + c.second - offset_seconds;
  Time t = Unix(Clamp128(secs), c.nanosecond);
  // Set after the call because Unix returns a time with offset 0.
  t.offset_ = offset_seconds;
  return t;
}

namespace {
class RealClock final : public Clock {
 public:
  Time Now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::Unix(ts.tv_sec, ts.tv_nsec);
  }
};
}  // namespace

const Clock& SystemClock() {
  // Built on first use, which C++ makes safe across threads, so the returned reference can be
  // kept.
  static const RealClock clock;
  return clock;
}

Time Now() { return SystemClock().Now(); }

// ---- texts ----

std::string EncodeArchiveTime(const Time& t) {
  // Converting to UTC first makes the closing Z true. With nine fraction digits always written,
  // texts for years 0 to 9999 have equal length and sort in time order.
  const Time::Civil c = t.UTC().ToCivil();
  std::string out;
  out.reserve(30);
  AppendDateTime(out, c);
  out.push_back('.');
  std::string frac(9, '0');
  int32_t n = c.nanosecond;
  for (int i = 8; i >= 0; --i, n /= 10)
    frac[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
  out += frac;
  out.push_back('Z');
  return out;
}

Time DecodeArchiveTime(std::string_view s) {
  auto t = ParseRFC3339(s);
  // Unreadable text becomes a default Time; callers that need the error use ParseRFC3339.
  return t ? *t : Time();
}

Result<Time> ParseRFC3339(std::string_view s) { return RFC3339Parser(s).Parse(); }

Result<std::string> FormatRFC3339Nano(const Time& t) { return FormatRFC3339Impl(t, true); }
Result<std::string> FormatRFC3339(const Time& t) { return FormatRFC3339Impl(t, false); }

// Adds up number and unit pairs such as 1h30m. The magnitude is kept unsigned up to 2^63, one more
// than the highest Duration, so that the lowest Duration can be read too. One leading sign applies
// to the whole sum.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + TimeQuote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0 is the only number accepted without a unit.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigitChar(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigitChar(s[i]); ++i) {
      // Tested before multiplying, so that the product cannot wrap around.
      if (v > kTwoTo63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwoTo63) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigitChar(s[j]); ++j) {
        // Digits beyond what f can hold are still consumed, but they change neither f nor scale.
        if (overflow) continue;
        if (f > (kTwoTo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwoTo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Rejects a dot with no digit on either side.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigitChar(s[u])) ++u;
    if (u == 0) {
      return Fail(NewError("time: missing unit in duration " + TimeQuote(orig)));
    }
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(NewError("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                           TimeQuote(orig)));
    }
    if (v > kTwoTo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, v is already 3600000000000, f is 5 and scale is 10, so this adds 1800000000000
      // and makes 90 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwoTo63) return invalid();
    }
    total += v;
    if (total > kTwoTo63) return invalid();
  }
  // Unsigned negation turns a total of 2^63 into the lowest Duration; the check below refuses that
  // same total when it is positive.
  if (neg) return static_cast<Duration>(0 - total);
  if (total > kTwoTo63 - 1) return invalid();
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  // Built back to front, like Go's Duration.String.
  std::string rev;
  const bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  // Takes prec low digits off u, skipping trailing zeros, and leaves the whole part in u. For
  // 1500000000 with prec 9 it writes 5 and a dot and leaves 1, which ends up as 1.5s.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      u /= 10;
    }
    if (print) rev.push_back('.');
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      rev.push_back('0');
      return;
    }
    for (; v > 0; v /= 10) rev.push_back(static_cast<char>('0' + v % 10));
  };
  // Below one second a single smaller unit is chosen so that the whole part is not zero: 1500
  // prints as 1.5µs.
  if (u < static_cast<uint64_t>(kSecond)) {
    rev.push_back('s');
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < static_cast<uint64_t>(kMicrosecond)) {
      rev.push_back('n');
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    frac(prec);
    integer(u);
  } else {
    rev.push_back('s');
    frac(9);
    integer(u % 60);
    u /= 60;
    // Once a larger unit is needed the smaller ones are written even when zero, so one hour is
    // 1h0m0s. Hours are the largest unit and are not folded into days.
    if (u > 0) {
      rev.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        integer(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace strovia::base
