/*
 * Exercises HTTPDownloader::Download and FileDownloadWriter against a 100-byte object, checking
 * the result, the error code and the bytes left in the part file. Most tests talk to a real local
 * HTTP server, whose "/obj" handler the test swaps in before each download and whose record of the
 * request it reads afterwards. Tests about stalls, resets and client options use a scripted fake
 * transport instead, since it also records the options of each call. A test prepares the part
 * file, downloads into it, then reads the file back from disk by path. The clock is injected, so
 * expiry never depends on the real time.
 */
#include "core/artifactsync/client/restore_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "core/artifactsync/client/fake_cloud_test.h"
#include "core/base/files.h"
#include "core/base/http/http_testing.h"
#include "core/base/http/transport_testing.h"
#include "tests/support/temp_dir.h"

namespace strovia::artifactsync::restore {
namespace {

const base::Time kNow = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

// The alphabet repeated up to 100 bytes, so the byte at offset i is 'a' + i % 26: offset 40 holds
// 'o' and the last byte, offset 99, holds 'v'. Bytes written at a wrong offset therefore show in a
// comparison unless the shift is a multiple of 26.
std::string Object() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// What "/obj" was last asked. The count adds up over the server's life, while the other members
// are overwritten by each request; range is empty when no Range header came.
struct Seen {
  int requests = 0;
  std::string range;
  httplib::Headers headers;
  std::string target;
};

// A signed-object server: "/obj" answers through the handler the test sets;
// "/elsewhere" is where a redirect points.
class ObjectServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ObjectServer() {
    fake_.server().Get("/obj", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // The lock covers only the bookkeeping and the copy of the handler. The handler itself
        // runs unlocked, because mu_ is not recursive and a handler that called seen() or
        // elsewhere() would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mu_);
        ++seen_.requests;
        seen_.range = req.get_header_value("Range");
        seen_.headers = req.headers;
        seen_.target = req.target;
        h = handler_;
      }
      // The handler decides what a range means; the server library must not.
      const_cast<httplib::Request&>(req).ranges.clear();
      h(req, res);
    });
    // Answers with the complete object, so a client that did follow a redirect would appear to
    // succeed; the counter shows that it came here.
    fake_.server().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++elsewhere_;
      res.set_content(Object(), "application/octet-stream");
    });
    base_ = fake_.Start();
  }

  // Applies to requests that arrive from now on; the counters and the last request seen are not
  // reset.
  void Serve(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
  // answering.
  Seen seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int elsewhere() {
    std::lock_guard<std::mutex> lock(mu_);
    return elsewhere_;
  }
  // The default query stands for the signature; tests look for this exact text in the request
  // target and, where it must not appear, in error texts.
  std::string url(std::string_view query = "?X-Sig=signed-secret") const {
    return base_ + "/obj" + std::string(query);
  }
  const std::string& base() const { return base_; }

 private:
  http::testing::FakeServer fake_;
  std::string base_;
  std::mutex mu_;
  // Until Serve is called, "/obj" answers 500.
  Handler handler_ = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
  Seen seen_;
  int elsewhere_ = 0;
};

// A server that honours "bytes=N-" with a 206 of the rest.
void Ranged(const httplib::Request& req, httplib::Response& res) {
  std::string obj = Object();
  std::string range = req.get_header_value("Range");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (range.rfind("bytes=", 0) == 0) {
    // For "bytes=40-" the substring is "40-", and stoul stops at the dash, giving 40.
    size_t from = std::stoul(range.substr(6));
    res.status = 206;
    // An offset equal to the size is valid for substr and gives an empty body, so "bytes=100-" is
    // answered with a 206 of nothing. A larger offset would throw.
    res.set_content(obj.substr(from), "application/octet-stream");
    return;
  }
  res.set_content(obj, "application/octet-stream");
}

// A server that sends the whole object whatever was asked.
void Whole(const httplib::Request&, httplib::Response& res) {
  res.set_content(Object(), "application/octet-stream");
}

class TempDir : public testsupport::TempDir {
 public:
  std::string Join(std::string_view name) const { return Path(name); }
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadOperation Op() const {
    // A valid operation that tests then alter one member at a time. ContentLength must equal
    // Object().size(), and the expiry is one hour after the clock that Downloader() uses.
    return DownloadOperation{.URL = server_.url(),
                             .Method = "GET",
                             .ExpiresAt = kNow.Add(base::kHour),
                             .ContentLength = 100};
  }
  // A part file holding the first n bytes of the object.
  FileDownloadWriter Part(size_t n) {
    // The path is the same on each call, so the cases of a loop share one file, and PartBytes
    // reads whichever was written last.
    std::string path = dir_.Join("obj.part");
    EXPECT_TRUE(base::WriteFile(path, Object().substr(0, n)));
    auto w = FileDownloadWriter::Open(path);
    EXPECT_TRUE(w) << w.error().message();
    // Leaves the position after the n bytes, as a caller about to resume would. When the server
    // ignores the range, the downloader itself has to go back to the start.
    EXPECT_TRUE(w->Seek(0, SEEK_END));
    return std::move(*w);
  }
  std::string PartBytes() {
    auto got = base::ReadFile(dir_.Join("obj.part"));
    // The marker keeps a missing or unreadable file from passing as an empty part, which several
    // tests expect.
    return got ? *got : "<unreadable>";
  }
  HTTPDownloader Downloader() {
    HTTPDownloader d;
    // A fixed clock, so the operation from Op() always has an hour left.
    d.Now = [] { return kNow; };
    // Keeps the waits between attempts short, as some tests run through every retry.
    d.RetryBackoff = base::kMillisecond;
    return d;
  }

  ObjectServer server_;
  TempDir dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DownloadTest, WritesTheObjectFromTheOffsetOnOrFromZeroWhenTheRangeIsIgnored) {
  struct Case {
    const char* name;
    // Both the length of the part file beforehand and the offset asked for.
    size_t have;
    ObjectServer::Handler serve;
    std::string want_range;
    DownloadResult want;
  };
  // In each case StartOffset + Bytes is 100. Resuming at 40 adds 60 bytes; when the range is
  // ignored, all 100 are written again from 0; at offset 100 a request is still made and adds
  // none.
  const Case cases[] = {
      {"fresh", 0, Ranged, "", {.StartOffset = 0, .Bytes = 100}},
      {"resumed", 40, Ranged, "bytes=40-", {.StartOffset = 40, .Bytes = 60}},
      {"range ignored", 40, Whole, "bytes=40-", {.StartOffset = 0, .Bytes = 100}},
      {"nothing left", 100, Ranged, "bytes=100-", {.StartOffset = 100, .Bytes = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve(c.serve);
    FileDownloadWriter part = Part(c.have);
    auto got = Downloader().Download(ctx_, Op(), static_cast<int64_t>(c.have), &part);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(server_.seen().range, c.want_range);
    // Appending the whole object after the 40 bytes already there would leave 140 bytes, so this
    // also proves that the part was started over.
    EXPECT_EQ(PartBytes(), Object());
  }
}

TEST_F(DownloadTest, ABodyLongerThanWhatRemainsIsASizeMismatch) {
  // Announced: refused before anything is written.
  server_.Serve([](const httplib::Request&, httplib::Response& res) {
    // set_content announces the length, here 110 against the 100 of the operation.
    res.set_content(Object() + "0123456789", "application/octet-stream");
  });
  FileDownloadWriter part = Part(0);
  auto got = Downloader().Download(ctx_, Op(), 0, &part);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "size_mismatch");
  EXPECT_EQ(PartBytes(), "");

  // Not announced (chunked): written up to one byte past the end, so that
  // the file itself shows it is too long.
  server_.Serve([](const httplib::Request&, httplib::Response& res) {
    // A chunked reply carries no Content-Length, so the excess can be noticed only while the body
    // is being read.
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       std::string body = Object() + "0123456789";
                                       sink.write(body.data(), body.size());
                                       sink.done();
                                       return true;
                                     });
  });
  FileDownloadWriter part2 = Part(0);
  got = Downloader().Download(ctx_, Op(), 0, &part2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "size_mismatch");
  EXPECT_EQ(PartBytes(), Object() + "0");
}

TEST_F(DownloadTest, FailedRepliesAreExpiredOrUnavailable) {
  // One second after kNow: the check before sending, made at kNow, passes, and the 403 is judged
  // at two seconds, when the URL has expired.
  base::Time expired_at = kNow.Add(base::kSecond);
  struct Case {
    const char* name;
    int status;
    std::optional<base::Time> expires;  // nullopt: no expiry
    base::Time later;                   // the clock when the reply is judged
    const char* want;
    bool refused;  // a fresh URL may help: storage refused this one
  };
  // Only a 403 can mean expiry: it does when the expiry has passed or none was given. Before a
  // known expiry it is plain unavailability, yet it still counts as a refusal of the URL, unlike
  // 404 and 500.
  const Case cases[] = {
      {"403 after expiry", 403, expired_at, kNow.Add(2 * base::kSecond), "download_expired", true},
      {"403 without expiry", 403, std::nullopt, kNow, "download_expired", true},
      {"403 before expiry", 403, kNow.Add(base::kHour), kNow, "download_unavailable", true},
      {"404", 404, kNow.Add(base::kHour), kNow, "download_unavailable", false},
      {"500", 500, kNow.Add(base::kHour), kNow, "download_unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is captured by value because the server keeps the handler after this iteration,
    // and even after the cases are gone.
    server_.Serve([status = c.status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("denied", "text/plain");
    });
    DownloadOperation op = Op();
    // The zero time is how an operation says it has no expiry.
    op.ExpiresAt = c.expires.value_or(base::Time());
    HTTPDownloader d;
    d.RetryBackoff = base::kMillisecond;
    int calls = 0;
    // The first reading of the clock checks the operation before sending.
    d.Now = [&calls, later = c.later] { return calls++ == 0 ? kNow : later; };
    FileDownloadWriter part = Part(0);
    auto got = d.Download(ctx_, op, 0, &part);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(base::Is(got.error(), ErrSignedURLRefused), c.refused);
    // The body of a failed reply, "denied", must not end up in the part file.
    EXPECT_EQ(PartBytes(), "");
  }
}

TEST_F(DownloadTest, ARedirectIsNotFollowed) {
  server_.Serve([this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server_.base() + "/elsewhere");
  });
  FileDownloadWriter part = Part(0);
  auto got = Downloader().Download(ctx_, Op(), 0, &part);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download_unavailable");
  EXPECT_EQ(server_.elsewhere(), 0);
}

TEST_F(DownloadTest, OperationsThatCannotWorkAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Damages one member of an otherwise valid operation, so that the case fails for that reason
    // alone.
    std::function<void(DownloadOperation&)> spoil;
    int64_t offset;
    bool writer;
    const char* want;
  };
  // The cases sit on the limits: offset 101 is refused although 100, the exact end, is accepted
  // elsewhere, and an expiry equal to the current time already counts as expired.
  const Case cases[] = {
      {"no writer", [](DownloadOperation&) {}, 0, false, "download_unavailable"},
      {"blank url", [](DownloadOperation& op) { op.URL = "  "; }, 0, true, "download_unavailable"},
      {"negative length", [](DownloadOperation& op) { op.ContentLength = -1; }, 0, true,
       "download_unavailable"},
      {"negative offset", [](DownloadOperation&) {}, -1, true, "download_unavailable"},
      {"offset past the end", [](DownloadOperation&) {}, 101, true, "download_unavailable"},
      {"POST", [](DownloadOperation& op) { op.Method = "POST"; }, 0, true, "download_unavailable"},
      {"expired now", [](DownloadOperation& op) { op.ExpiresAt = kNow; }, 0, true,
       "download_expired"},
      {"bad header", [](DownloadOperation& op) { op.RequiredHeaders["x-sig"] = "a\r\nb"; }, 0, true,
       "download_unavailable"},
  };
  // The server would answer correctly, so a case that slipped past the checks would succeed or be
  // counted rather than fail for another reason.
  server_.Serve(Whole);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadOperation op = Op();
    c.spoil(op);
    FileDownloadWriter part = Part(0);
    auto got = Downloader().Download(ctx_, op, c.offset, c.writer ? &part : nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Checked once after the loop, since the count covers all cases.
  EXPECT_EQ(server_.seen().requests, 0);
}

TEST_F(DownloadTest, SendsTheRequiredHeadersAndNothingThatAuthorises) {
  server_.Serve(Whole);
  DownloadOperation op = Op();
  // Case and surrounding spaces in the method are tolerated.
  op.Method = " get ";
  op.RequiredHeaders = {{"x-amz-server-side-encryption", "AES256"}};
  FileDownloadWriter part = Part(0);
  auto got = Downloader().Download(ctx_, op, 0, &part);
  ASSERT_TRUE(got) << got.error().message();
  Seen seen = server_.seen();
  EXPECT_EQ(seen.target, "/obj?X-Sig=signed-secret");
  // httplib compares header names without case, so this finds the lower-case name that was set
  // above.
  auto it = seen.headers.find("X-Amz-Server-Side-Encryption");
  ASSERT_NE(it, seen.headers.end());
  EXPECT_EQ(it->second, "AES256");
  EXPECT_EQ(seen.headers.count("Authorization"), 0u);
  EXPECT_EQ(seen.headers.count("Cookie"), 0u);
}

TEST_F(DownloadTest, ErrorsNeverShowTheSignedQuery) {
  DownloadOperation op = Op();
  // The operation is valid, so the failure comes from connecting and not from the checks before
  // sending.
  op.URL = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/obj?X-Sig=signed-secret";
  FileDownloadWriter part = Part(0);
  auto got = Downloader().Download(ctx_, op, 0, &part);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download_unavailable");
  std::string all = testing::AllText(got.error());
  // Without this check the next one would prove little: an error holding only its code could not
  // contain the query anyway.
  EXPECT_NE(all, "download_unavailable") << "the transport failure is kept as the cause";
  EXPECT_EQ(all.find("signed-secret"), std::string::npos) << all;
}

struct Faults {
  bool fail_write = false;
  bool fail_truncate = false;
  bool short_write = false;
};

// A writer whose calls fail as the test says.
struct FailingWriter final : DownloadWriter, Faults {
  explicit FailingWriter(Faults f) : Faults(f) {}
  // Reports the requested offset as reached and keeps no position; the origin argument is ignored.
  base::Result<int64_t> Seek(int64_t offset, int) override { return offset; }
  base::Status Truncate(int64_t) override {
    if (fail_truncate) return base::Fail(base::NewError("disk gone"));
    return base::Ok();
  }
  base::Result<size_t> Write(std::string_view b) override {
    if (fail_write) return base::Fail(base::NewError("disk full"));
    // Zero bytes accepted without an error: the downloader must treat this as a failure, not as
    // progress.
    return short_write ? size_t{0} : b.size();
  }
};

TEST_F(DownloadTest, WriterFailuresAreStagingFailures) {
  struct Case {
    const char* name;
    Faults faults;
    int64_t offset;
    const char* want;
  };
  const Case cases[] = {
      {"write fails", {.fail_write = true}, 0, "staging_unavailable"},
      {"nothing written", {.short_write = true}, 0, "staging_unavailable"},
      {"emptying for an ignored range fails", {.fail_truncate = true}, 40, "staging_unavailable"},
  };
  // Sending the whole object is what makes the case at offset 40 reach Truncate: the 40 bytes have
  // to be dropped before writing from 0.
  server_.Serve(Whole);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingWriter writer(c.faults);
    auto got = Downloader().Download(ctx_, Op(), c.offset, &writer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A transfer that breaks or stalls keeps what arrived, so that the next
// attempt resumes from there; a stalled one ends at the low-speed limit
// even though the client has no time limit.
TEST_F(DownloadTest, BytesThatArrivedBeforeABreakOrStallAreKept) {
  struct Case {
    const char* name;
    http::testing::Outcome outcome;
    const base::Error* cause;
  };
  // Both transfers deliver the first 30 of 100 bytes and then fail, one by a reset and the other
  // by silence.
  const Case cases[] = {
      {"reset", http::testing::ResetMidBody(200, Object(), 30), &http::ErrBodyRead},
      {"stall", http::testing::SlowRead(200, Object().substr(0, 30)), &http::ErrStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<http::testing::FakeTransport>(
        [outcome = c.outcome](const http::Request&) { return outcome; });
    HTTPDownloader d = Downloader();
    d.HTTP = http::Client({.transport = fake});
    d.LowSpeedTime = 50 * base::kMillisecond;
    // With a single attempt, the error and the file show this one transfer and not a later retry.
    d.Attempts = 1;
    FileDownloadWriter part = Part(0);
    auto got = d.Download(ctx_, Op(), 0, &part);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "download_unavailable");
    EXPECT_TRUE(base::Is(got.error(), *c.cause)) << testing::AllText(got.error());
    EXPECT_EQ(PartBytes(), Object().substr(0, 30));
    ASSERT_EQ(fake->calls().size(), 1u);
    // The client was built without limits of its own, so this floor comes from the downloader.
    EXPECT_EQ(fake->calls()[0].options.low_speed_limit, 1024);
    EXPECT_EQ(fake->calls()[0].options.timeout, 0);
  }
}

// Within one download, a 5xx, a 429, a reset and a stall are each asked for
// again from the first byte that had not arrived; other failures are not.
TEST_F(DownloadTest, ATransferThatBreaksIsAskedForAgainFromWhereItStopped) {
  const std::string obj = Object();
  // One outcome per request. The first two bring nothing, the third brings bytes 0 to 29 and
  // breaks, the fourth brings 30 to 49 and stalls, and the fifth brings the remaining 50.
  std::vector<http::testing::Outcome> script = {
      http::testing::Reply(503, "busy"),         http::testing::Reply(429, "slow down"),
      http::testing::ResetMidBody(200, obj, 30), http::testing::SlowRead(206, obj.substr(30, 20)),
      http::testing::Reply(206, obj.substr(50)),
  };
  // The counter lives in the lambda and moves on with each request; at() throws if a sixth request
  // is made.
  auto fake = std::make_shared<http::testing::FakeTransport>(
      [&, n = 0](const http::Request&) mutable { return script.at(n++); });
  HTTPDownloader d = Downloader();
  d.HTTP = http::Client({.transport = fake});
  d.LowSpeedTime = 50 * base::kMillisecond;
  FileDownloadWriter part = Part(0);
  auto got = d.Download(ctx_, Op(), 0, &part);
  ASSERT_TRUE(got) << got.error().message();
  // The result covers the whole call, not the last attempt: 30 + 20 + 50 bytes from offset 0.
  EXPECT_EQ(*got, (DownloadResult{.StartOffset = 0, .Bytes = 100}));
  EXPECT_EQ(PartBytes(), obj);
  // An empty entry stands for a request without a Range header.
  std::vector<std::string> ranges;
  for (const auto& call : fake->calls()) {
    std::string range;
    for (const http::Header& h : call.request.headers)
      if (h.name == "Range") range = h.value;
    ranges.push_back(range);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "", "", "bytes=30-", "bytes=50-"}));

  // Lasting failures: those worth retrying use up the default of five attempts, the others end
  // after one request. The last case sends 104 bytes, which another attempt would not cure.
  struct Case {
    const char* name;
    http::testing::Outcome outcome;
    size_t calls;
  } cases[] = {
      {"a 5xx every time", http::testing::Reply(502, "bad gateway"), 5},
      {"a 429 every time", http::testing::Reply(429, "slow down"), 5},
      {"a 404", http::testing::Reply(404, "gone"), 1},
      {"a body too long", http::testing::Reply(200, obj + "more"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failing = std::make_shared<http::testing::FakeTransport>(
        [outcome = c.outcome](const http::Request&) { return outcome; });
    d.HTTP = http::Client({.transport = failing});
    FileDownloadWriter again = Part(0);
    auto failed = d.Download(ctx_, Op(), 0, &again);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failing->calls().size(), c.calls);
  }
}

TEST_F(DownloadTest, AClientsOwnLowSpeedLimitWins) {
  auto fake = std::make_shared<http::testing::FakeTransport>(
      [](const http::Request&) { return http::testing::Reply(200, Object()); });
  HTTPDownloader d = Downloader();
  // Both values differ from what the downloader would set by itself, so finding them in the
  // recorded call shows they were left alone.
  d.HTTP =
      http::Client({.low_speed_limit = 7, .low_speed_time = 3 * base::kSecond, .transport = fake});
  FileDownloadWriter part = Part(0);
  ASSERT_TRUE(d.Download(ctx_, Op(), 0, &part));
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0].options.low_speed_limit, 7);
  EXPECT_EQ(fake->calls()[0].options.low_speed_time, 3 * base::kSecond);
}

TEST(FileDownloadWriter, RefusesALinkAndCreatesPrivateFiles) {
  TempDir dir;
  std::string target = dir.Join("target");
  ASSERT_TRUE(base::WriteFile(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_FALSE(FileDownloadWriter::Open(dir.Join("link")));
  // Opening through the link could have emptied or altered the file behind it; the refusal must
  // come before any such change.
  EXPECT_EQ(*base::ReadFile(target), "keep");

  auto w = FileDownloadWriter::Open(dir.Join("new.part"));
  ASSERT_TRUE(w) << w.error().message();
  auto info = base::Stat(dir.Join("new.part"));
  ASSERT_TRUE(info);
  // The mask drops the file type bits. 0600 lets only the owner read and write; a file created
  // with 0666 under a umask of 022 would show 0644 here.
  EXPECT_EQ(info->mode & 0777, 0600u);
}

}  // namespace
}  // namespace strovia::artifactsync::restore
