// Instants with nanosecond precision that keep the zone offset they were read
// with, the archive's time text, RFC 3339, Unix conversions and Go-style
// durations. The zero Time is 0001-01-01T00:00:00Z and means "unset".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::base {

// A span of time in nanoseconds, like Go's time.Duration.
using Duration = int64_t;
inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

class Time {
 public:
  // The zero time.
  constexpr Time() = default;

  // From seconds and nanoseconds since the Unix epoch, in UTC. nsec may be
  // outside [0, 1e9) and is normalised.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // Saturating conversions: values that do not fit clamp instead of overflowing.
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  static Time UnixNano(int64_t ns);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilliseconds() const;  // saturating
  int64_t UnixNanoseconds() const;   // saturating
  // Zone offset east of UTC in seconds, as the time was read (0 for UTC).
  int32_t Offset() const { return offset_; }

  Time UTC() const { return WithOffset(0); }
  Time WithOffset(int32_t offset_seconds) const;
  Time Add(Duration d) const;             // saturating
  Duration Sub(const Time& other) const;  // saturating
  Time Truncate(Duration d) const;        // rounds down to a multiple of d since the zero time

  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  // Orders by instant only; the offset does not take part.
  int Compare(const Time& o) const;
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    return a.Compare(b) <=> 0;
  }

  // Calendar fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    int32_t nanosecond;
  };
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c, int32_t offset_seconds);

 private:
  // Seconds since the Unix epoch of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800LL;
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// A clock, passed in wherever behaviour depends on the current time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
// The system clock (UTC).
const Clock& SystemClock();
Time Now();  // SystemClock().Now()

// The archive's column text: UTC with exactly nine fraction digits
// ("2026-01-02T10:00:00.500000000Z"). The zero time encodes as that text of
// the zero time; DecodeArchiveTime reads unparsable or empty text as the zero
// time, without error.
std::string EncodeArchiveTime(const Time& t);
Time DecodeArchiveTime(std::string_view s);

// RFC 3339 with an optional fraction of up to nine digits and "Z" or a
// numeric offset; the result keeps the offset it was written with.
Result<Time> ParseRFC3339(std::string_view s);
// RFC 3339 with trailing zeros of the fraction dropped (Go RFC3339Nano),
// keeping the time's offset. Fails for a year outside 0..9999.
Result<std::string> FormatRFC3339Nano(const Time& t);
// Without a fraction (Go RFC3339).
Result<std::string> FormatRFC3339(const Time& t);

// Go-style durations: "1h2m3.5s", "500ms", "1.5us", "-2m". Parse accepts
// ns/us/µs/ms/s/m/h units; Format prints like Go's Duration.String ("0s").
Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

}  // namespace strovia::base
