/*
 * Checks the event stream over a real listener and, for shutdown and framing, with an in-memory
 * writer. The HTTP tests build a server on a temporary store, collect raw stream text until a
 * condition holds, and then parse it into events whose order and fields are compared. Tests about
 * the stream cap use plain sockets instead, because they must hold several connections open at
 * once and close them at a chosen moment. Order matters throughout: what is imported before the
 * stream opens shows up in its opening revision, what is imported later shows up on a tick.
 */
#include "cli/internal/api/event_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/apiserve_testing.h"
#include "core/base/text.h"
#include "core/events/bus.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "tests/support/wait.h"

namespace strovia::api {

using apiserve::ListenOptions;
using apiserve::StreamWriter;

namespace {

using apiserve::testing::LiveServer;
using sqlite::testing::MakeSession;
using sqlite::testing::TempDir;

// The fixture's server and the requests both use this value, so a request gets past the token
// check and reaches the route under test.
constexpr const char* kEventsToken = "tok-events-0123456789";

// One parsed server-sent event.
struct Sse {
  // A field stays empty when its line is absent. writeSSE leaves out empty id and event lines, so
  // an empty id here means that no id line was sent.
  std::string id;
  std::string event;
  std::string data;
};

// Complete events of `text` (a trailing partial event is left out).
std::vector<Sse> ParseEvents(const std::string& text) {
  std::vector<Sse> out;
  size_t pos = 0;
  while (true) {
    // A blank line ends an event, so text after the last one is still incomplete. For "data:
    // a\n\ndata: b" the result is one event, and "data: b" waits for a later call with more text.
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    Sse e;
    for (std::string_view line : base::Split(std::string_view(text).substr(pos, end - pos), "\n")) {
      if (base::HasPrefix(line, "id: ")) e.id = line.substr(4);
      if (base::HasPrefix(line, "event: ")) e.event = line.substr(7);
      if (base::HasPrefix(line, "data: ")) e.data = line.substr(6);
    }
    out.push_back(std::move(e));
    // Steps over both newlines, so that the next event starts at its first field line.
    pos = end + 2;
  }
  return out;
}

// Reads the event stream until `done` holds for what arrived (or the
// client's read timeout), then disconnects.
std::string ReadStream(LiveServer& live, const std::function<bool(const std::string&)>& done,
                       int* status = nullptr, httplib::Headers* headers = nullptr) {
  auto client = live.Client();
  client->set_read_timeout(3, 0);
  // As a browser's EventSource does; the transport's client otherwise asks
  // for "Connection: close", which the server then answers too.
  client->set_keep_alive(true);
  // Gathers the whole stream so far, because a network chunk may end in the middle of an event or
  // hold several. `done` is therefore given everything received, not just the newest piece.
  std::string text;
  auto res = client->Get(
      "/api/events", {{"Authorization", std::string("Bearer ") + kEventsToken}},
      [&](const httplib::Response& r) {
        if (status) *status = r.status;
        if (headers) *headers = r.headers;
        return true;
      },
      [&](const char* data, size_t n) {
        text.append(data, n);
        // Returning false makes the client abort the request, which is how an endless stream is
        // left. The request then counts as failed, so its result is not checked; callers judge the
        // returned text, which after a timeout may fall short of what `done` wanted.
        return !done(text);
      });
  return text;
}

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_NE(store_, nullptr);
  }

  // The server only borrows the store, so it must not be used after the fixture is gone. EventBus
  // is left unset, which gives a stream a private bus; a test that publishes sets its own. A poll
  // of 0 selects the default interval.
  Server MakeServer(base::Duration poll) {
    Server s;
    s.Token = kEventsToken;
    s.Store = store_.get();
    s.eventPollInterval = poll;
    return s;
  }

  // The tests count on the first import into a fresh store moving the session revision from 0 to
  // 1. A failed ASSERT returns from this helper only, and the calling test goes on.
  void ImportSession(const std::string& id) {
    sqlite::SessionImport import;
    import.Session = MakeSession(id);
    ASSERT_TRUE(sqlite::ImportSession(*store_, import).has_value());
  }

  // Declared before store_ so that it is destroyed after it: the directory outlives the open
  // database.
  TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
};

size_t CountType(const std::vector<Sse>& events, std::string_view type) {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const Sse& e : events) n += e.event == type;
  return n;
}

TEST_F(EventStreamTest, OpensWithHeartbeatThenRevisionAndTicksWithHeartbeats) {
  // Imported before the stream opens, so the opening event already reports revision 1 and later
  // ticks find nothing changed.
  ImportSession("s1");
  LiveServer live(MakeServer(30 * base::kMillisecond).Handler());
  int status = 0;
  httplib::Headers headers;
  std::string text = ReadStream(
      live, [](const std::string& t) { return CountType(ParseEvents(t), "heartbeat") >= 3; },
      &status, &headers);
  EXPECT_EQ(status, 200);
  for (auto [name, want] :
       std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/event-stream"},
                                                        {"Cache-Control", "no-cache"},
                                                        {"Connection", "keep-alive"}}) {
    SCOPED_TRACE(name);
    auto [first, last] = headers.equal_range(name);
    // Exactly one value per name: a second Connection header added by the transport would fail
    // here, even if the first were right.
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(first->second, want);
  }

  std::vector<Sse> events = ParseEvents(text);
  // Three heartbeats plus the opening session.updated make four events at least.
  ASSERT_GE(events.size(), 4u) << text;
  // The opening heartbeat has no id line; the revision comes with one.
  EXPECT_TRUE(base::HasPrefix(text, "event: heartbeat\ndata: {\"version\":1,\"id\":\"heartbeat_"))
      << text;
  EXPECT_EQ(events[0].id, "");
  EXPECT_NE(events[0].data.find(R"("payload":{"service":"strovia-daemon-api","status":"ok"})"),
            std::string::npos);
  EXPECT_EQ(events[1].event, "session.updated");
  EXPECT_TRUE(base::HasPrefix(events[1].id, "session_revision_1_")) << events[1].id;
  EXPECT_NE(events[1].data.find(R"("type":"session.updated")"), std::string::npos);
  EXPECT_NE(events[1].data.find(R"("payload":{"revision":1})"), std::string::npos);
  EXPECT_NE(events[1].data.find(R"("id":")" + events[1].id + "\""), std::string::npos);
  // Ticks without a change bring only heartbeats, each with its id.
  for (size_t i = 2; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].event, "heartbeat");
    EXPECT_TRUE(base::HasPrefix(events[i].id, "heartbeat_")) << events[i].id;
    EXPECT_NE(events[i].data.find("\"id\":\"" + events[i].id + "\""), std::string::npos);
  }
}

TEST_F(EventStreamTest, ARevisionChangeIsSentOnTheNextTickBeforeItsHeartbeat) {
  LiveServer live(MakeServer(30 * base::kMillisecond).Handler());
  bool imported = false;
  std::string text = ReadStream(live, [&](const std::string& t) {
    std::vector<Sse> events = ParseEvents(t);
    // The second heartbeat comes from a tick, so the stream has read revision 0 by then and the
    // import must appear as a change. The flag keeps later chunks from importing again.
    if (!imported && CountType(events, "heartbeat") >= 2) {
      ImportSession("s1");
      imported = true;
    }
    // The change and its heartbeat are separate writes and may arrive apart, so reading goes on
    // until the heartbeat has come too.
    return CountType(events, "session.updated") >= 2 && events.back().event == "heartbeat";
  });
  std::vector<Sse> events = ParseEvents(text);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(base::HasPrefix(events[1].id, "session_revision_0_")) << text;
  size_t changed = 0;
  // Starts after the two opening events, which leaves 0 free to mean that no change was found.
  for (size_t i = 2; i < events.size(); ++i) {
    if (events[i].event != "session.updated") continue;
    changed = i;
    break;
  }
  ASSERT_GT(changed, 0u) << text;
  EXPECT_TRUE(base::HasPrefix(events[changed].id, "session_revision_1_")) << text;
  ASSERT_LT(changed + 1, events.size());
  EXPECT_EQ(events[changed + 1].event, "heartbeat");
  // Both events of one tick carry the same time.
  EXPECT_EQ(events[changed].id.substr(std::string("session_revision_1_").size()),
            events[changed + 1].id.substr(std::string("heartbeat_").size()));
  EXPECT_EQ(CountType(events, "session.updated"), 2u) << text;
}

TEST_F(EventStreamTest, ForwardsWhatIsPublishedOnTheServersBus) {
  events::Bus bus;
  // Ticks are 10 s apart, so none is expected before the published event, which then directly
  // follows the two opening events at index 2.
  Server s = MakeServer(10 * base::kSecond);
  s.EventBus = &bus;
  LiveServer live(s.Handler());
  std::atomic<bool> stop{false};
  // Publishes until the stream has subscribed and seen one.
  std::thread publisher([&] {
    // Publishing is repeated because the stream subscribes at a moment this thread cannot see, and
    // one early publish could be missed.
    while (!stop) {
      events::Publish(&bus, events::kSessionImported, {{"sessionId", json::Node::String("s9")}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string text = ReadStream(live, [](const std::string& t) {
    return CountType(ParseEvents(t), "session.imported") >= 1;
  });
  stop = true;
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole program.
  publisher.join();
  std::vector<Sse> events = ParseEvents(text);
  ASSERT_GE(events.size(), 3u) << text;
  const Sse& e = events[2];
  EXPECT_EQ(e.event, "session.imported");
  EXPECT_TRUE(base::HasPrefix(e.id, "evt_")) << e.id;
  EXPECT_NE(e.data.find(R"("payload":{"sessionId":"s9"})"), std::string::npos) << e.data;
}

// A writer whose client is gone after `writes_ok` flushes.
class VanishingWriter final : public StreamWriter {
 public:
  explicit VanishingWriter(int flushes_ok) : flushes_ok_(flushes_ok) {}
  // Data is recorded even after the client has gone, and counted, so a late write shows up in
  // after_gone() as well as in written().
  bool Write(std::string_view data) override {
    if (gone_) ++after_gone_;
    written_.append(data);
    return !gone_;
  }
  bool Flush() override {
    if (gone_) {
      ++after_gone_;
      return false;
    }
    // The old value is compared, so with 2 the first two flushes succeed and the third cancels the
    // context and fails.
    if (flushes_ok_-- <= 0) {
      gone_ = true;
      ctx_.Cancel();
      return false;
    }
    return true;
  }
  const base::Context& context() const override { return ctx_; }
  const std::string& written() const { return written_; }
  // Writes and flushes tried once the client was gone.
  int after_gone() const { return after_gone_; }

 private:
  int flushes_ok_;
  bool gone_ = false;
  int after_gone_ = 0;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::string written_;
};

TEST_F(EventStreamTest, AVanishedClientEndsTheStream) {
  events::Bus bus;
  Server s = MakeServer(10 * base::kMillisecond);
  s.EventBus = &bus;
  // Nothing is published, so only the opening and the ticks flush. The opening and the first tick
  // succeed, the second tick's flush cancels the context, and the loop condition must then end the
  // stream before another write.
  VanishingWriter writer(2);
  streamEvents(s, writer);  // returns only because the client vanished
  EXPECT_EQ(writer.after_gone(), 0) << "the stream went on writing to a client that had gone";
  EXPECT_GE(CountType(ParseEvents(writer.written()), "heartbeat"), 2u);
}

TEST_F(EventStreamTest, WithoutAStoreTheRouteAnswersAnErrorInsteadOfAStream) {
  // The interval is irrelevant here: the store is checked before a slot is taken or a stream
  // header is set.
  Server s = MakeServer(0);
  s.Store = nullptr;
  LiveServer live(s.Handler());
  auto res =
      live.Client()->Get("/api/events", {{"Authorization", std::string("Bearer ") + kEventsToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"store is required\"}\n");
}

// Asks for the event stream on a connection of its own and reads the status
// line; the connection stays open (-1 and status 0 when nothing answered
// within 3 s).
struct RawStream {
  int fd = -1;
  int status = 0;
};
// The caller owns the returned descriptor and closes it, also when the status is not 200.
RawStream OpenRawStream(int port) {
  RawStream out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Bounds each read: on a timeout read returns -1, the loop below ends and status stays 0.
  timeval timeout{3, 0};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  const std::string request = std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              "Authorization: Bearer " + kEventsToken + "\r\n\r\n";
  if (::write(out.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return out;
  std::string got;
  char c;
  while (got.find("\r\n") == std::string::npos && ::read(out.fd, &c, 1) == 1) got.push_back(c);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long, hence the
  // minimum of 12.
  if (base::HasPrefix(got, "HTTP/1.1 ") && got.size() >= 12)
    out.status = std::stoi(got.substr(9, 3));
  return out;
}

// Streams keep their request threads; past the cap they are refused, so that
// the listener always has threads for everything else.
TEST_F(EventStreamTest, StreamsPastTheCapAreRefusedWhileOtherRequestsAreAnswered) {
  LiveServer live(MakeServer(50 * base::kMillisecond).Handler());
  // More attempts than the listener has threads, so they can only all be answered if a refused
  // request gives its thread back. With 16 threads, for example, there would be 20 attempts, 8
  // accepted and 12 refused.
  const int attempts = static_cast<int>(ListenOptions{}.threads) + 4;
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < attempts; ++i) {
    RawStream s = OpenRawStream(live.listener().Port());
    if (s.status == 200) {
      // Kept open on purpose, since closing it would free a slot and spoil the counts.
      open.push_back(s.fd);
      continue;
    }
    EXPECT_EQ(s.status, 503) << "stream " << i;
    refused += s.status == 503;
    ::close(s.fd);
  }
  EXPECT_EQ(open.size(), static_cast<size_t>(kMaxEventStreams));
  EXPECT_EQ(refused, attempts - kMaxEventStreams);

  auto health =
      live.Client()->Get("/api/health", {{"Authorization", std::string("Bearer ") + kEventsToken}});
  ASSERT_TRUE(health) << "an ordinary request went unanswered while streams were open";
  EXPECT_EQ(health->status, 200);
  auto refusal =
      live.Client()->Get("/api/events", {{"Authorization", std::string("Bearer ") + kEventsToken}});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 503);
  EXPECT_EQ(refusal->body, "{\"error\":\"too many event streams\"}\n");

  // A stream whose client went away gives its slot back on its next tick.
  for (int fd : open) ::close(fd);
  RawStream again;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // Drops the previous attempt's connection before trying again; the first round has none,
        // as fd is still -1.
        if (again.fd >= 0) ::close(again.fd);
        again = OpenRawStream(live.listener().Port());
        return again.status == 200;
      },
      std::chrono::seconds(2)));
  ::close(again.fd);
}

// With a day between ticks, only the closed connection itself can free the
// slots while the test runs.
TEST_F(EventStreamTest, ASlotComesBackAsSoonAsItsClientClosesNotAtTheNextTick) {
  LiveServer live(MakeServer(24 * base::kHour).Handler());
  std::vector<int> open;
  for (int i = 0; i < kMaxEventStreams; ++i) {
    RawStream s = OpenRawStream(live.listener().Port());
    // An ASSERT, because with fewer than the full number of streams open the next one would not be
    // refused.
    ASSERT_EQ(s.status, 200) << "stream " << i;
    open.push_back(s.fd);
  }
  RawStream refused = OpenRawStream(live.listener().Port());
  EXPECT_EQ(refused.status, 503);
  ::close(refused.fd);

  // No tick or published event is due, so the streams are waiting inside ReceiveFor. A slot can
  // return only if the closed connection ends that wait.
  for (int fd : open) ::close(fd);
  RawStream again;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    if (again.fd >= 0) ::close(again.fd);
    again = OpenRawStream(live.listener().Port());
    return again.status == 200;
  }));
  ::close(again.fd);
}

TEST(WriteSSETest, IdAndEventLinesOnlyWhenGiven) {
  struct Case {
    std::string event, id, want_prefix;
  };
  const std::vector<Case> cases = {
      {"heartbeat", "", "event: heartbeat\ndata: {"},
      {"session.updated", "r1", "id: r1\nevent: session.updated\ndata: {"},
      {"", "", "data: {"},
  };
  // 1767348000 s and 5 ns give the id suffix 1767348000000000005, while emittedAt is expected
  // without the 5 ns.
  events::Envelope env = events::Heartbeat(base::Time::Unix(1767348000, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + "/" + c.id);
    VanishingWriter w(100);
    // The envelope has an id of its own, yet the id line must follow the argument alone: an empty
    // argument means no id line.
    writeSSE(w, c.event, c.id, env);
    EXPECT_TRUE(base::HasPrefix(w.written(), c.want_prefix)) << w.written();
    EXPECT_TRUE(base::HasSuffix(w.written(), "}\n\n"));
    EXPECT_NE(
        w.written().find(
            R"({"version":1,"id":"heartbeat_1767348000000000005","type":"heartbeat","emittedAt":"2026-01-02T10:00:00Z",)"),
        std::string::npos)
        << w.written();
  }
}

}  // namespace
}  // namespace strovia::api
