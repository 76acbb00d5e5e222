// The envelope that carries one in-process event, and the two envelopes that
// the local API builds without a bus (heartbeats and session revisions).
//
// JSON form, keys in this order:
//   {"version":1,"id":"evt_7","type":"session.imported",
//    "emittedAt":"2026-12-13T20:54:00Z","payload":{"sessionId":"...","source":"codex"}}
// Payload keys are written in sorted byte order; a missing payload is null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::events {

// An event's data: any JSON value per key.
using Payload = std::map<std::string, json::Node>;

// Event types published or built within the system.
inline constexpr std::string_view kSessionImported = "session.imported";
inline constexpr std::string_view kDaemonReconciled = "daemon.reconciled";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kSessionUpdated = "session.updated";

struct Envelope {
  int Version = 1;
  std::string ID;
  std::string Type;
  // UTC, whole seconds, "Z".
  std::string EmittedAt;
  // Shared, never changed after publication: every subscriber's copy of one
  // published envelope points at the publisher's map.
  std::shared_ptr<const events::Payload> Payload;
};

constexpr auto JsonFields(const Envelope*) {
  return std::tuple{
      json::Field{"version", &Envelope::Version}, json::Field{"id", &Envelope::ID},
      json::Field{"type", &Envelope::Type},       json::Field{"emittedAt", &Envelope::EmittedAt},
      json::Field{"payload", &Envelope::Payload},
  };
}

// t in UTC as RFC 3339 with whole seconds and "Z" ("2026-12-13T20:54:00Z"),
// the fraction dropped. Years past 9999 get more digits, years before 0 a
// minus sign; it never fails.
std::string EmittedAtText(const base::Time& t);

// {"service":"strovia-daemon-api","status":"ok"} with the id
// "heartbeat_<t as Unix nanoseconds>".
Envelope Heartbeat(const base::Time& t);

// {"revision":revision} with the id
// "session_revision_<revision>_<t as Unix nanoseconds>".
Envelope SessionUpdated(const base::Time& t, int64_t revision);

}  // namespace strovia::events

namespace strovia::json {

// A shared payload: written as its map (null when missing); read into a new
// map.
template <>
struct Codec<std::shared_ptr<const events::Payload>> {
  using Map = events::Payload;
  static void Encode(Writer& w, const std::shared_ptr<const Map>& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<Map>::Encode(w, *v);
    }
  }
  static base::Status Decode(const Value& v, std::shared_ptr<const Map>& out,
                             const DecodeOptions& o) {
    if (v.IsNull()) {
      out.reset();
      return base::Ok();
    }
    auto m = std::make_shared<Map>();
    TRY(Codec<Map>::Decode(v, *m, o));
    out = std::move(m);
    return base::Ok();
  }
  static bool IsEmpty(const std::shared_ptr<const Map>& v) { return !v || v->empty(); }
};

}  // namespace strovia::json
