/*
 * Checks FakeClock's readings when it stands still, is moved, or steps by itself, and then its
 * locking under several threads. Each table row makes a new clock, applies one move and compares
 * successive readings, so a row's list also shows whether reading alone moves the clock.
 */
#include "tests/support/clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::testsupport {
namespace {

TEST(FakeClockTest, ReadsOnlyWhatTheTestSets) {
  const base::Time t0 = base::Time::Unix(1781000000, 250);
  struct Case {
    const char* name;
    base::Duration step;
    void (*move)(FakeClock&);
    std::vector<base::Time> want;  // successive readings
  } cases[] = {
      {"still", 0, [](FakeClock&) {}, {t0, t0, t0}},
      {"advanced",
       0,
       [](FakeClock& c) { c.Advance(3 * base::kSecond); },
       {t0.Add(3 * base::kSecond), t0.Add(3 * base::kSecond)}},
      {"set", 0, [](FakeClock& c) { c.Set(base::Time::Unix(5)); }, {base::Time::Unix(5)}},
      {"stepping",
       base::kMillisecond,
       [](FakeClock&) {},
       {t0.Add(base::kMillisecond), t0.Add(2 * base::kMillisecond),
        t0.Add(3 * base::kMillisecond)}},
      {"stepping from a set time",
       base::kSecond,
       [](FakeClock& c) { c.Set(base::Time::Unix(5)); },
       {base::Time::Unix(6), base::Time::Unix(7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(t0, c.step);
    // The move comes before the first reading, so a stepping clock set to 5 s reads 6 s and then 7
    // s.
    c.move(clock);
    for (const base::Time& want : c.want) EXPECT_EQ(clock.Now(), want);
  }
  EXPECT_EQ(FakeClock().Now(), base::Time::Unix(1767348000));
}

// Advancing from several threads loses no step: each reading and move is
// whole.
TEST(FakeClockTest, MovesFromSeveralThreadsAddUp) {
  FakeClock clock(base::Time::Unix(0), base::kNanosecond);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        clock.Advance(base::kNanosecond);
        (void)clock.Now();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Four threads make 1000 advances and 1000 stepping readings each, which is 8000 ns; this last
  // reading adds its own step, hence 8001.
  EXPECT_EQ(clock.Now(), base::Time::Unix(0).Add(8001));
}

}  // namespace
}  // namespace strovia::testsupport
