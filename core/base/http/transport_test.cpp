/*
 * Exercises a Client end to end over its transports: libcurl against a loopback server, and a fake
 * that needs no network. The tests follow connections, bodies streamed out of a source or into a
 * sink, a stalled reply and injected failures. Each looks at what the caller gets back and at what
 * reached the other side. State shared with server handlers is guarded by a mutex, which the test
 * must not hold while a call is running.
 */
#include "core/base/http/transport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files_testing.h"
#include "core/base/http/body.h"
#include "core/base/http/http.h"
#include "core/base/http/http_testing.h"
#include "core/base/http/transport_testing.h"

namespace strovia::http {
namespace {

// A sink that keeps what it is given, and can be told to fail.
struct CollectingSink : BodySink {
  int begun = 0;
  int status = 0;
  std::string content_type;
  std::string bytes;
  int writes = 0;
  // While set, Write returns this error and neither counts nor keeps the bytes.
  std::optional<base::Error> fail_write;

  base::Status Begin(const Response& head) override {
    ++begun;
    status = head.status;
    content_type = std::string(head.HeaderValue("Content-Type"));
    return base::Ok();
  }
  base::Status Write(std::string_view b) override {
    if (fail_write) return base::Fail(*fail_write);
    ++writes;
    bytes.append(b);
    return base::Ok();
  }
};

// Gives the same text for the same length. The i / 251 term shifts the 26-letter cycle every 251
// bytes, so that misplaced blocks are likely to show: byte 251 is 'q', where i * 7 alone would
// give 'p'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(SessionTransportTest, KeepsOneConnectionAcrossItsRequests) {
  testing::FakeServer fake;
  std::mutex mu;
  std::vector<int> ports;
  fake.server().Put("/part", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lock(mu);
    // The client's port stands for its connection: requests on one kept connection show the same
    // port.
    ports.push_back(r.remote_port);
    w.set_header("ETag", "\"e\"");
  });
  std::string base = fake.Start();
  // Sends three PUT requests one after another through the given client and returns how many
  // different client ports the server saw. The list is cleared first, so that the two clients are
  // counted apart.
  auto distinct_ports = [&](const Client& client) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ports.clear();
    }
    for (int i = 0; i < 3; ++i) {
      auto resp =
          client.Do(base::Context::Background(),
                    {.method = "PUT", .url = base + "/part", .body = "part " + std::to_string(i)});
      EXPECT_TRUE(resp.has_value()) << resp.error().message();
    }
    // Taken only after the calls are over; held during them, it would block the handler and no
    // reply would come.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ports.size(), 3u);
    return std::set<int>(ports.begin(), ports.end()).size();
  };

  EXPECT_EQ(
      distinct_ports(Client({.timeout = 5 * base::kSecond, .transport = NewSessionTransport()})),
      1u);
  // With no transport named, each call opens a connection of its own, so three requests show three
  // ports.
  EXPECT_EQ(distinct_ports(Client({.timeout = 5 * base::kSecond})), 3u);
}

TEST(SinkTest, A2xxBodyGoesToTheSinkAndAnyOtherStaysInTheResponse) {
  testing::FakeServer fake;
  // Large enough to be expected in several pieces, which the check on the number of writes relies
  // on.
  const std::string big = Pattern(300000);
  fake.server().Get("/object", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(big, "application/octet-stream");
  });
  fake.server().Get("/empty",
                    [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
  fake.server().Get("/missing", [](const httplib::Request&, httplib::Response& w) {
    w.status = 404;
    w.set_content("no such object", "text/plain");
  });
  std::string base = fake.Start();
  Client client({.timeout = 5 * base::kSecond});

  CollectingSink sink;
  auto got = client.Do(base::Context::Background(), {.url = base + "/object", .body_sink = &sink});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.content_type, "application/octet-stream");
  EXPECT_TRUE(sink.bytes == big) << sink.bytes.size();
  EXPECT_GT(sink.writes, 1) << "the body was handed on as it arrived";

  // A 204 has no body, yet the sink still learns of the reply: one Begin and no Write.
  CollectingSink empty;
  got = client.Do(base::Context::Background(), {.url = base + "/empty", .body_sink = &empty});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(empty.begun, 1);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.writes, 0);

  // A 404 does not touch the sink. Its text stays in the response, where a caller can show it.
  CollectingSink refused;
  got = client.Do(base::Context::Background(), {.url = base + "/missing", .body_sink = &refused});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "no such object");
  EXPECT_EQ(refused.begun, 0);

  // Reaching the limit is not an error. The call succeeds, the flag is set, and the sink holds
  // exactly the first 1000 of the 300000 bytes.
  CollectingSink capped;
  got = client.Do(base::Context::Background(),
                  {.url = base + "/object", .max_response_bytes = 1000, .body_sink = &capped});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->body_truncated);
  EXPECT_EQ(capped.bytes, big.substr(0, 1000));

  // The sink's own error has to remain recognisable through the wrapping that Do adds.
  const base::Error disk_full = base::NewError("write staging: no space left on device");
  CollectingSink failing;
  failing.fail_write = disk_full;
  got = client.Do(base::Context::Background(), {.url = base + "/object", .body_sink = &failing});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), disk_full)) << got.error().message();
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the method and URL.
  EXPECT_EQ(got.error().message().rfind("GET \"" + base + "/object\": ", 0), 0u)
      << got.error().message();
}

TEST(SourceTest, AFileRangeIsSentAsTheBody) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/transcript.jsonl";
  const std::string content = Pattern(200000);
  base::testing::MustWrite(path, content);

  testing::FakeServer fake;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // body, Content-Length
  fake.server().Put("/part", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(r.body, r.get_header_value("Content-Length"));
    w.set_header("ETag", "\"e\"");
  });
  std::string base = fake.Start();
  // All the calls that are sent go through one kept connection, so each body must end exactly at
  // its announced length for the next request to be understood.
  Client client({.timeout = 5 * base::kSecond, .transport = NewSessionTransport()});

  // The whole file, a stretch from its middle, its last byte (199999 + 1 = 200000) and an empty
  // range, which must still announce a length of 0.
  struct Case {
    int64_t offset, length;
  } cases[] = {{0, 200000}, {1000, 150000}, {199999, 1}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto source = FileRangeSource::Open(path, c.offset, c.length);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    auto resp = client.Do(base::Context::Background(),
                          {.method = "PUT", .url = base + "/part", .body_source = &*source});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(got.empty());
    // Compared as a bool with the size as the message, so that a failure does not print up to
    // 200000 bytes.
    EXPECT_TRUE(got.back().first == content.substr(c.offset, c.length)) << got.back().first.size();
    EXPECT_EQ(got.back().second, std::to_string(c.length));
  }

  // A range past the end of the file fails the call with the read error.
  auto past = FileRangeSource::Open(path, 199000, 5000);
  ASSERT_TRUE(past.has_value());
  auto resp = client.Do(base::Context::Background(),
                        {.method = "PUT", .url = base + "/part", .body_source = &*past});
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("file ends 1000 bytes into a range of 5000"),
            std::string::npos)
      << resp.error().message();

  // A source goes with a method that carries a body, and alone.
  auto again = FileRangeSource::Open(path, 0, 10);
  ASSERT_TRUE(again.has_value());
  // The first request keeps the default method GET, the second has both a body and a source. Both
  // are refused before anything is read, so they can share one source.
  for (Request bad :
       {Request{.url = base + "/part", .body_source = &*again},
        Request{.method = "PUT", .url = base + "/part", .body = "x", .body_source = &*again}}) {
    auto refused = client.Do(base::Context::Background(), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidRequest)) << refused.error().message();
  }
  EXPECT_FALSE(FileRangeSource::Open(dir.path() + "/missing", 0, 1).has_value());
}

TEST(LowSpeedTest, AServerThatStopsSendingEndsTheCall) {
  testing::FakeServer fake;
  fake.server().Get("/stall", [&](const httplib::Request&, httplib::Response& w) {
    // Announces 1000 bytes, sends ten and then hangs, so the client has the headers and a partial
    // body but no end. Once released, returning false gives up the rest.
    w.set_content_provider(1000, "application/octet-stream",
                           [&](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0) return sink.write("0123456789", 10);
                             fake.WaitForRelease();
                             return false;
                           });
  });
  std::string base = fake.Start();
  // No overall limit: only the low-speed rule can end it.
  Client client({.low_speed_limit = 1024, .low_speed_time = base::kSecond});
  CollectingSink sink;
  // Ten bytes followed by silence stay below 1024 bytes per second for the one second allowed, so
  // the call ends although it has no timeout.
  auto got = client.Do(base::Context::Background(), {.url = base + "/stall", .body_sink = &sink});
  fake.Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrStalled)) << got.error().message();
  // The error carries both facts: why the transfer ended, and that the headers had already
  // arrived. The ten bytes received before the stall stay in the sink.
  EXPECT_TRUE(base::Is(got.error(), ErrBodyRead)) << got.error().message();
  EXPECT_FALSE(base::Is(got.error(), ErrTimeout)) << got.error().message();
  EXPECT_EQ(sink.bytes, "0123456789");
}

TEST(FakeTransportTest, StandsInForTheNetworkBehindAnyClient) {
  // The end of the URL picks the outcome, so one fake serves all the calls below. Any other URL
  // gets a 201.
  auto fake = std::make_shared<testing::FakeTransport>([](const Request& r) {
    if (r.url.ends_with("/reset")) return testing::ResetMidBody(200, "0123456789", 4);
    if (r.url.ends_with("/slow")) return testing::SlowRead(200, "01");
    if (r.url.ends_with("/down")) return testing::NoReply();
    return testing::Reply(201, "made", {{"ETag", "e1"}});
  });
  // Short, because the slow reply is expected to last until this timeout ends it.
  Client client({.timeout = 50 * base::kMillisecond, .transport = fake});
  const base::Context ctx = base::Context::Background();

  auto made = client.Do(ctx, {.method = "POST", .url = "https://cloud.example/v1/x", .body = "b"});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->status, 201);
  EXPECT_EQ(made->body, "made");

  // The reset comes after 4 of the 10 bytes, and those four must already have been handed to the
  // sink.
  CollectingSink sink;
  auto reset = client.Do(ctx, {.url = "https://cloud.example/reset", .body_sink = &sink});
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(base::Is(reset.error(), ErrBodyRead));
  EXPECT_TRUE(base::Is(reset.error(), testing::ErrConnectionReset()));
  EXPECT_EQ(sink.bytes, "0123");

  auto slow = client.Do(ctx, {.url = "https://cloud.example/slow"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(base::Is(slow.error(), ErrTimeout)) << slow.error().message();
  EXPECT_TRUE(base::Is(slow.error(), ErrBodyRead));

  // No headers ever arrive here, so ErrBodyRead must be absent. The whole message is compared:
  // method and URL, then the bare cause.
  auto down = client.Do(ctx, {.url = "https://cloud.example/down"});
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(base::Is(down.error(), ErrBodyRead));
  EXPECT_EQ(down.error().message(), "GET \"https://cloud.example/down\": connection refused");

  // A request the client refuses never reaches the transport.
  auto bad = client.Do(ctx, {.url = "ftp://cloud.example/x"});
  ASSERT_FALSE(bad.has_value());
  // The four calls are the POST, the reset, the slow read and the one without a reply; the ftp
  // request is not among them. The count is asserted first because the next lines index into the
  // list.
  ASSERT_EQ(fake->calls().size(), 4u);
  EXPECT_EQ(fake->calls()[0].request.body, "b");
  EXPECT_EQ(fake->calls()[0].options.timeout, 50 * base::kMillisecond);
}

}  // namespace
}  // namespace strovia::http
