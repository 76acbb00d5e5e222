/*
 * Pins the built envelopes and their JSON form to exact strings, so a change in key order,
 * escaping or time text fails here. The two builders get fixed instants and the formatter a table
 * of edge times. The last test writes an envelope, reads it back and writes it again, comparing
 * the two texts.
 */
#include "core/events/envelope.h"

#include <gtest/gtest.h>

namespace strovia::events {
namespace {

// 2026-12-13T20:54:00Z.
constexpr int64_t kInstantSec = 1797195240;

TEST(EnvelopeTest, HeartbeatIsTheSameInstantInAnyZone) {
  // UTC, +05:30 (19800 seconds) and -08:00: an offset moves the civil fields but not the instant,
  // so id and text must come out the same.
  for (int32_t offset : {0, 5 * 3600 + 1800, -8 * 3600}) {
    SCOPED_TRACE(offset);
    const base::Time t = base::Time::Unix(kInstantSec).WithOffset(offset);
    Envelope e = Heartbeat(t);
    EXPECT_EQ(e.Version, 1);
    EXPECT_EQ(e.ID, "heartbeat_1797195240000000000");
    EXPECT_EQ(e.Type, "heartbeat");
    EXPECT_EQ(e.EmittedAt, "2026-12-13T20:54:00Z");
    EXPECT_EQ(json::Marshal(e).value(),
              R"({"version":1,"id":"heartbeat_1797195240000000000","type":"heartbeat",)"
              R"("emittedAt":"2026-12-13T20:54:00Z",)"
              R"("payload":{"service":"strovia-daemon-api","status":"ok"}})");
  }
}

TEST(EnvelopeTest, SessionUpdatedCarriesTheRevision) {
  // A quarter second past the instant: the id ends in 250000000, while the emitted text stays at
  // 20:54:00.
  const base::Time t = base::Time::Unix(kInstantSec, 250'000'000);
  Envelope e = SessionUpdated(t, 42);
  EXPECT_EQ(e.ID, "session_revision_42_1797195240250000000");
  EXPECT_EQ(e.Type, "session.updated");
  EXPECT_EQ(e.EmittedAt, "2026-12-13T20:54:00Z");
  EXPECT_EQ(json::Marshal(e).value(),
            R"({"version":1,"id":"session_revision_42_1797195240250000000",)"
            R"("type":"session.updated","emittedAt":"2026-12-13T20:54:00Z",)"
            R"("payload":{"revision":42}})");
}

TEST(EnvelopeTest, EmittedAtIsWholeSecondsInUTC) {
  struct Case {
    const char* name;
    base::Time t;
    const char* want;
  };
  const Case cases[] = {
      {"fraction dropped, not rounded", base::Time::Unix(kInstantSec, 999'999'999),
       "2026-12-13T20:54:00Z"},
      {"offset east moves to UTC", base::Time::Unix(kInstantSec).WithOffset(2 * 3600),
       "2026-12-13T20:54:00Z"},
      {"UTC day differs from the local day",
       base::Time::FromCivil({2026, 12, 13, 23, 30, 0, 0}, -3 * 3600), "2026-12-14T02:30:00Z"},
      {"year past 9999", base::Time::FromCivil({10000, 1, 2, 3, 4, 5, 0}, 0),
       "10000-01-02T03:04:05Z"},
      {"year before 1", base::Time::FromCivil({-1, 1, 1, 0, 0, 0, 0}, 0), "-0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmittedAtText(c.t), c.want);
  }
}

TEST(EnvelopeTest, JsonRoundTripAndMissingPayload) {
  Envelope e;
  e.ID = "evt_3";
  e.Type = std::string(kSessionImported);
  e.EmittedAt = "2026-12-13T20:54:00Z";
  EXPECT_EQ(json::Marshal(e).value(), R"({"version":1,"id":"evt_3","type":"session.imported",)"
                                      R"("emittedAt":"2026-12-13T20:54:00Z","payload":null})");

  e.Payload = std::make_shared<const Payload>(
      Payload{{"source", json::Node::String("codex")}, {"sessionId", json::Node::String("s<1>")}});
  const std::string text = json::Marshal(e).value();
  EXPECT_EQ(text, R"({"version":1,"id":"evt_3","type":"session.imported",)"
                  R"("emittedAt":"2026-12-13T20:54:00Z",)"
                  R"("payload":{"sessionId":"s\u003c1\u003e","source":"codex"}})");
  Envelope back;
  // Moved off its default of 1, so that the final comparison proves the version was read from the
  // text.
  back.Version = 0;
  ASSERT_TRUE(json::Unmarshal(text, back).has_value());
  EXPECT_EQ(json::Marshal(back).value(), text);
}

}  // namespace
}  // namespace strovia::events
