/*
 * Builds the heartbeat and session-revision envelopes. The id keeps the full nanosecond time while
 * the emitted text has whole seconds, so two heartbeats within one second still differ by id.
 */
#include "core/events/envelope.h"

#include <fmt/format.h>

namespace strovia::events {

std::string EmittedAtText(const base::Time& t) {
  // Formatted here rather than through the RFC 3339 writer, which refuses
  // years outside 0..9999: an envelope always gets a time text.
  const base::Time::Civil c = t.UTC().ToCivil();
  // The sign is split off so that the zero padding counts digits alone: year -1 gives "-0001",
  // where padding the signed number to width 4 would give "-001".
  const char* sign = c.year < 0 ? "-" : "";
  const int64_t year = c.year < 0 ? -c.year : c.year;
  return fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", sign, year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

Envelope Heartbeat(const base::Time& t) {
  Envelope e;
  e.ID = fmt::format("heartbeat_{}", t.UnixNanoseconds());
  e.Type = std::string(kHeartbeat);
  e.EmittedAt = EmittedAtText(t);
  e.Payload = std::make_shared<const Payload>(Payload{
      {"service", json::Node::String("strovia-daemon-api")},
      {"status", json::Node::String("ok")},
  });
  return e;
}

Envelope SessionUpdated(const base::Time& t, int64_t revision) {
  Envelope e;
  e.ID = fmt::format("session_revision_{}_{}", revision, t.UnixNanoseconds());
  e.Type = std::string(kSessionUpdated);
  e.EmittedAt = EmittedAtText(t);
  e.Payload = std::make_shared<const Payload>(Payload{{"revision", json::Node::Int(revision)}});
  return e;
}

}  // namespace strovia::events
