// GET /api/events: a server-sent event stream that tells the desktop
// application when the archive's sessions change and that the API is alive.
//
// The stream opens with a heartbeat (event name only) and, when the archive
// answers, a session.updated event with the current session revision. Then,
// on every tick of the server's poll interval (15 s when not positive), it
// sends session.updated when the revision changed (or the first read had
// failed) and a heartbeat; every envelope published on the server's event
// bus is forwarded as it comes. The stream ends when the client goes away,
// the server shuts down, or the bus drops the subscription as too slow.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "cli/internal/apiserve/http.h"
#include "core/events/envelope.h"

namespace strovia::api {

struct Server;

// Each open stream keeps one of the server's request threads for as long as
// it lasts; past this many at once a new stream is refused with 503 {"error":
// "too many event streams"}, so that streams can never take every thread
// from the other requests. The desktop application keeps one open.
inline constexpr int kMaxEventStreams = 8;

// Counts the open event streams of one server against a cap. Thread-safe.
class EventStreamSlots : public std::enable_shared_from_this<EventStreamSlots> {
 public:
  explicit EventStreamSlots(int capacity) : capacity_(capacity) {}
  // A slot, held until the returned value is destroyed; nullptr when every
  // slot is taken. REQUIRES: this object is owned by a shared_ptr.
  std::shared_ptr<void> TryTake();
  int open() const { return open_.load(); }

 private:
  const int capacity_;
  std::atomic<int> open_{0};
};

// Writes one event: "id: <id>\n" when id is not empty, "event: <name>\n" when
// name is not empty, then "data: <compact JSON>\n\n". An envelope that cannot
// be encoded is sent as {"version":1,"type":"serialization_error"}. Does not
// flush.
void writeSSE(apiserve::StreamWriter& w, std::string_view event, std::string_view id,
              const events::Envelope& value);

// The stream body of GET /api/events, separated from the route so that it can
// be driven with any StreamWriter. Returns when the writer's context ends or
// the subscription is closed. REQUIRES: s.Store is set.
void streamEvents(const Server& s, apiserve::StreamWriter& w);

// GET /api/events. Answers 500 "store is required" without an archive, and
// 503 when the server's stream slots are all taken.
void handleEvents(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
