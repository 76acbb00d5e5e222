#include "cli/internal/api/event_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"
#include "core/events/bus.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::StreamWriter;
using apiserve::writeError;

namespace {

constexpr base::Duration kDefaultPollInterval = 15 * base::kSecond;
constexpr std::string_view kSerializationError = R"({"version":1,"type":"serialization_error"})";

void writeEnvelope(StreamWriter& w, const events::Envelope& env) {
  writeSSE(w, env.Type, env.ID, env);
}

// The archive's session revision, or nullopt when it cannot be read.
std::optional<int64_t> readRevision(sqlite::Store& store) {
  auto revision = store.SessionRevision();
  if (!revision) return std::nullopt;
  return *revision;
}

}  // namespace

void writeSSE(StreamWriter& w, std::string_view event, std::string_view id,
              const events::Envelope& value) {
  auto data = json::Marshal(value);
  std::string out;
  if (!id.empty()) {
    out.append("id: ").append(id).push_back('\n');
  }
  if (!event.empty()) {
    out.append("event: ").append(event).push_back('\n');
  }
  out.append("data: ").append(data ? std::string_view(*data) : kSerializationError);
  out.append("\n\n");
  (void)w.Write(out);  // a vanished client ends the stream through its context
}

void streamEvents(const Server& s, StreamWriter& w) {
  const base::Context& ctx = w.context();
  // A null bus gives a private one that nothing else can publish to.
  events::Receiver<events::Envelope> sub = events::Subscribe(s.EventBus, ctx);
  const base::Clock& clock = base::SystemClock();

  const base::Time start = clock.Now().UTC();
  writeSSE(w, events::kHeartbeat, "", events::Heartbeat(start));
  std::optional<int64_t> last = readRevision(*s.Store);
  if (last) writeEnvelope(w, events::SessionUpdated(start, *last));
  (void)w.Flush();

  const base::Duration interval =
      s.eventPollInterval > 0 ? s.eventPollInterval : kDefaultPollInterval;
  using Steady = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(interval);
  auto next_tick = Steady::now() + period;
  while (!ctx.Done()) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next_tick - Steady::now());
    events::Received<events::Envelope> got =
        sub.ReceiveFor(std::max<base::Duration>(0, wait.count()));
    if (got.status == events::ReceiveStatus::kClosed) return;
    if (got.status == events::ReceiveStatus::kValue) {
      writeEnvelope(w, *got.value);
      (void)w.Flush();
      continue;
    }
    const auto now = Steady::now();
    if (now < next_tick) continue;
    // Like a ticker that drops the ticks nobody received: a stream that fell
    // behind ticks once and then keeps the period from now.
    next_tick += period;
    if (next_tick <= now) next_tick = now + period;

    const base::Time t = clock.Now().UTC();
    if (std::optional<int64_t> revision = readRevision(*s.Store)) {
      if (!last || *revision != *last) {
        writeEnvelope(w, events::SessionUpdated(t, *revision));
        last = revision;
      }
    }
    writeEnvelope(w, events::Heartbeat(t));
    (void)w.Flush();
  }
}

std::shared_ptr<void> EventStreamSlots::TryTake() {
  int open = open_.load();
  do {
    if (open >= capacity_) return nullptr;
  } while (!open_.compare_exchange_weak(open, open + 1));
  // Points at the slots (never null), which the deleter only counts down.
  return std::shared_ptr<void>(this, [self = shared_from_this()](void*) { --self->open_; });
}

void handleEvents(const Server& s, Request&, ResponseWriter& w) {
  if (requireStore(s, w) == nullptr) return;
  std::shared_ptr<void> slot;
  if (s.eventStreams) {
    slot = s.eventStreams->TryTake();
    if (!slot) {
      writeError(w, 503, "too many event streams");
      return;
    }
  }
  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  w.headers().Set("Connection", "keep-alive");
  // The body runs after this handler has returned: it keeps its own copy of
  // the record, and the slot until the stream ends.
  w.Stream([server = s, slot = std::move(slot)](StreamWriter& stream) mutable {
    streamEvents(server, stream);
    slot.reset();  // at once, not when the transport lets go of the reply
  });
}

}  // namespace strovia::api
