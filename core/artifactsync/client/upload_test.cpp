/*
 * Drives HTTPClient's Upload with signed operations and checks the receipt or ClientError it
 * returns, along with the requests that were sent. UploadTest supplies a fake cloud that records
 * requests and plays back replies, a client pointed at it, and a fixed clock, so expiry depends
 * only on the operation under test. The tests start from the same valid operation and change one
 * thing about the operation, the reply, the body or the context. Two concerns recur: secrets must
 * stay out of headers and error texts, and a refused upload must leave the record of requests
 * empty. The last test swaps in a fake transport to look at timeouts and stalls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/fake_cloud_test.h"
#include "core/base/http/transport_testing.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::artifactsync {
namespace {

using testing::AllText;
using testing::CannedReply;
using testing::ClientErrorOf;
using testing::FakeCloud;

// The reference instant for the client's clock; the expiries below are offsets from it, so no case
// depends on the wall clock.
const base::Time kUploadT0 = base::Time::Unix(1767348000);

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    // Upload reads the time through this replaceable function; a test that needs time to move on
    // assigns another one.
    client_.Now = [] { return kUploadT0; };
  }

  // The valid starting point: a PUT of part 2 that expires one minute after the clock's reading
  // and declares five bytes, the length of "hello". The query carries a recognisable signature
  // that later tests search for in error texts.
  Operation Op(std::string path_and_query = "/bucket/obj?X-Sig=s3cr3t&b=1") {
    return Operation{.Kind = "upload_part",
                     .URL = cloud_.base() + path_and_query,
                     .Method = "PUT",
                     .PartNumber = 2,
                     .ExpiresAt = kUploadT0.Add(base::kMinute),
                     .ContentLength = 5};
  }

  // Stays declared ahead of client_, because members are initialised in declaration order and
  // client_ is built from cloud_.base().
  FakeCloud cloud_;
  base::Context ctx_ = base::Context::Background();
  // The second argument is the control plane's bearer token, spelled so that a leak into a header
  // or an error can be found by a plain search.
  HTTPClient client_ = NewHTTPClient(cloud_.base(), "tok-secret");
};

TEST_F(UploadTest, PutsTheBytesWithOnlyTheRequiredHeaders) {
  // The spaces and the quotes around the tag are both expected to be gone from the receipt, which
  // holds the bare abc123.
  cloud_.Reply(CannedReply{.headers = {{"ETag", " \"abc123\" "}}});
  Operation op = Op();
  // Must reach the server as PUT, so the method is trimmed and upper-cased before it is used.
  op.Method = " put ";
  // The length of 999 contradicts the five-byte body. The request has to go out with 5, which
  // shows that this entry is not forwarded while the other two are.
  op.RequiredHeaders = {{"x-amz-meta-job", "7"},
                        {"Content-Type", "application/octet-stream"},
                        {"Content-Length", "999"}};  // the transport's own
  StringReader body("hello");
  auto receipt = client_.Upload(ctx_, op, body);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(*receipt, (Receipt{.PartNumber = 2, .ETag = "abc123", .ByteLength = 5}));

  auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The path and query must arrive unchanged, since the signature travels in the query.
  EXPECT_EQ(seen[0].target, "/bucket/obj?X-Sig=s3cr3t&b=1");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].Header("Content-Length"), "5");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].Header("x-amz-meta-job"), "7");
  // The bearer token belongs to the control plane, never to object storage.
  EXPECT_FALSE(seen[0].Has("Authorization"));
  // Looks through the values of all headers, so a token sent under a name other than Authorization
  // is caught too.
  for (const auto& [name, value] : seen[0].headers)
    EXPECT_EQ(value.find("tok-secret"), std::string::npos) << name;
}

TEST_F(UploadTest, NoContentTypeUnlessRequiredAndOneValuePerHeaderName) {
  cloud_.Reply(CannedReply{.headers = {{"ETag", "e"}}});
  Operation op = Op();
  // The names differ only in letter case, which HTTP ignores. One header must go out, and it
  // carries 2, the value of the later entry.
  op.RequiredHeaders = {{"X-Part", "1"}, {"x-part", "2"}};
  StringReader body("hello");
  ASSERT_TRUE(client_.Upload(ctx_, op, body));
  auto seen = cloud_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The client must not fill in a default type when the operation requires none.
  EXPECT_FALSE(seen[0].Has("Content-Type"));
  EXPECT_EQ(seen[0].Count("X-Part"), 1u);
  EXPECT_EQ(seen[0].Header("X-Part"), "2");
}

// Each case breaks one property of a valid operation and expects a refusal with stage "upload" and
// status 0, as no reply exists. Only the four reserved header names (authorization, cookie, proxy
// authorization, host) are not retryable; malformed headers, bad URLs and expired operations are.
TEST_F(UploadTest, SignedOperationsAreCheckedBeforeAnythingIsSent) {
  // Gives the ftp and user-info URLs the fake's real port, leaving the scheme or the user info as
  // the only thing wrong with them.
  std::string port = std::to_string(cloud_.port());
  struct Case {
    std::string name;
    std::function<void(Operation&)> edit;
    std::string code;
    bool retryable;
  };
  // Plain http is refused only off loopback; the fake itself is reached over it. An expiry equal
  // to the current time already counts as expired, as the "expires now" case shows.
  const Case cases[] = {
      {"ftp", [&](Operation& o) { o.URL = "ftp://127.0.0.1:" + port + "/k"; },
       "direct_operation_invalid", true},
      {"plain http off loopback", [](Operation& o) { o.URL = "http://10.0.0.1/k?sig=1"; },
       "direct_operation_invalid", true},
      {"user info", [&](Operation& o) { o.URL = "http://u:p@127.0.0.1:" + port + "/k"; },
       "direct_operation_invalid", true},
      {"fragment", [&](Operation& o) { o.URL += "#f"; }, "direct_operation_invalid", true},
      {"opaque", [](Operation& o) { o.URL = "https:bucket/k"; }, "direct_operation_invalid", true},
      {"no host", [](Operation& o) { o.URL = "https:///k"; }, "direct_operation_invalid", true},
      {"empty", [](Operation& o) { o.URL = ""; }, "direct_operation_invalid", true},
      {"method", [](Operation& o) { o.Method = "POST"; }, "direct_operation_invalid", true},
      {"negative length", [](Operation& o) { o.ContentLength = -1; }, "direct_operation_invalid",
       true},
      {"no expiry", [](Operation& o) { o.ExpiresAt = base::Time(); }, "direct_operation_invalid",
       true},
      {"expires now", [](Operation& o) { o.ExpiresAt = kUploadT0; }, "upload_expired", true},
      {"expired", [](Operation& o) { o.ExpiresAt = kUploadT0.Add(-base::kSecond); },
       "upload_expired", true},
      {"authorization",
       [](Operation& o) {
         o.RequiredHeaders = {{"authorization", "Bearer x"}};
       },
       "direct_operation_invalid", false},
      {"cookie",
       [](Operation& o) {
         // The padding checks that names are trimmed before they are compared with the reserved
         // ones.
         o.RequiredHeaders = {{" Cookie ", "a=b"}};
       },
       "direct_operation_invalid", false},
      {"proxy authorization",
       [](Operation& o) {
         o.RequiredHeaders = {{"Proxy-Authorization", "x"}};
       },
       "direct_operation_invalid", false},
      {"host",
       [](Operation& o) {
         // Upper case here and lower case in the authorization entry check that the comparison
         // ignores letter case.
         o.RequiredHeaders = {{"HOST", "evil.example"}};
       },
       "direct_operation_invalid", false},
      {"line feed in value",
       [](Operation& o) {
         // A line feed sent as is would end this header and start a second one named Injected.
         o.RequiredHeaders = {{"x-a", "1\nInjected: 2"}};
       },
       "direct_operation_invalid", true},
      {"carriage return in name",
       [](Operation& o) {
         o.RequiredHeaders = {{"x-a\r", "1"}};
       },
       "direct_operation_invalid", true},
      {"blank name",
       [](Operation& o) {
         o.RequiredHeaders = {{"  ", "1"}};
       },
       "direct_operation_invalid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op = Op();
    c.edit(op);
    StringReader body("hello");
    auto r = client_.Upload(ctx_, op, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(ClientErrorOf(r.error()), (ClientError{c.code, c.retryable, "upload", 0}));
    EXPECT_EQ(AllText(r.error()).find("s3cr3t"), std::string::npos);
  }
  // The loop never clears the record, so a request sent by any one of the cases would still show
  // up here.
  EXPECT_TRUE(cloud_.seen().empty());
}

// Maps storage replies to errors. 408, 409, 500 and 503 are worth a retry, while 400, 404, 401,
// 403 and an unfollowed 307 are not. A 200 without a usable ETag is retryable and reports status
// 0, not 200. The 400 case carries a body that claims to be retryable, and that claim must be
// ignored.
TEST_F(UploadTest, RepliesToThePut) {
  struct Case {
    std::string name;
    CannedReply reply;
    ClientError want;
  };
  const Case cases[] = {
      {"no ETag", {.status = 200}, {"direct_upload_receipt_missing", true, "upload", 0}},
      {"ETag of quotes only",
       {.status = 200, .headers = {{"ETag", "\"\""}}},
       {"direct_upload_receipt_missing", true, "upload", 0}},
      {"401", {.status = 401}, {"direct_upload_forbidden", false, "upload", 401}},
      {"403 before expiry", {.status = 403}, {"direct_upload_forbidden", false, "upload", 403}},
      {"408", {.status = 408}, {"direct_upload_failed", true, "upload", 408}},
      {"409", {.status = 409}, {"direct_upload_failed", true, "upload", 409}},
      {"500", {.status = 500}, {"direct_upload_failed", true, "upload", 500}},
      {"503", {.status = 503}, {"direct_upload_failed", true, "upload", 503}},
      {"404", {.status = 404}, {"direct_upload_failed", false, "upload", 404}},
      {"400",
       {.status = 400, .body = R"({"code":"x","retryable":true})"},
       {"direct_upload_failed", false, "upload", 400}},
      {"redirect not followed",
       {.status = 307, .headers = {{"Location", cloud_.base() + "/other"}}},
       {"direct_upload_failed", false, "upload", 307}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases recorded; otherwise the count of one request below would fail from
    // the second case on.
    cloud_.Clear();
    cloud_.Reply(c.reply);
    StringReader body("hello");
    auto r = client_.Upload(ctx_, Op(), body);
    ASSERT_FALSE(r);
    EXPECT_EQ(ClientErrorOf(r.error()), c.want);
    // Exactly one request shows that Upload neither retries a 503 by itself nor follows the
    // redirect.
    EXPECT_EQ(cloud_.seen().size(), 1u);
  }
}

TEST_F(UploadTest, ForbiddenAfterExpiryIsExpired) {
  cloud_.Reply(CannedReply{.status = 403});
  // The operation is valid when sent; the reply comes a second after expiry.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The post-increment gives kUploadT0 to the first reading only; later ones see 61 seconds past
  // it, against an expiry at 60. The test therefore relies on Upload reading the clock once before
  // sending: a second early reading would refuse the operation with status 0 instead of 403. The
  // counter is shared so that copies of the function count together.
  client_.Now = [calls] {
    return (*calls)++ == 0 ? kUploadT0 : kUploadT0.Add(base::kMinute + base::kSecond);
  };
  StringReader body("hello");
  auto r = client_.Upload(ctx_, Op(), body);
  ASSERT_FALSE(r);
  EXPECT_EQ(ClientErrorOf(r.error()), (ClientError{"upload_expired", true, "upload", 403}));
}

// A body whose first read already fails, without delivering a byte.
class FailingReader final : public ByteReader {
 public:
  base::Result<size_t> Read(std::span<char>) override {
    return base::Fail(base::NewError("disk gone"));
  }
};

// Against the declared five bytes, the bodies have four, six and none that can be read. The
// six-byte case means the client must look past the declared length, and the empty record means
// the body is checked before a request starts.
TEST_F(UploadTest, BodiesThatDisagreeWithTheLengthAreNotSent) {
  StringReader shorter("hell");
  StringReader longer("hello!");
  FailingReader failing;
  ByteReader* readers[] = {&shorter, &longer, &failing};
  for (ByteReader* reader : readers) {
    auto r = client_.Upload(ctx_, Op(), *reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(ClientErrorOf(r.error()),
              (ClientError{"direct_upload_unavailable", true, "upload", 0}));
  }
  // The reader's own error must remain visible beneath the general code. The same reader can be
  // used again because it fails on each read.
  EXPECT_TRUE(base::Contains(AllText(client_.Upload(ctx_, Op(), failing).error()), "disk gone"));
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(UploadTest, NoReplyKeepsTheSignatureOutOfTheError) {
  Operation op = Op();
  // Nothing listens on this port, so the connection fails after the operation has passed its
  // checks. The full signed URL is in play at that point, yet the error must not repeat its query.
  op.URL = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/bucket/obj?X-Sig=s3cr3t";
  StringReader body("hello");
  auto r = client_.Upload(ctx_, op, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(ClientErrorOf(r.error()),
            (ClientError{"direct_upload_unavailable", true, "upload", 0}));
  std::string text = AllText(r.error());
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;

  // This operation points at the working fake, so the cancelled context is the only thing that can
  // stop it.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  StringReader again("hello");
  auto c = client_.Upload(cancelled, Op(), again);
  ASSERT_FALSE(c);
  EXPECT_EQ(ClientErrorOf(c.error()).Code, "direct_upload_unavailable");
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(UploadTest, AStalledPutEndsAtTheLowSpeedFloorAndEveryPutIsBounded) {
  struct Case {
    const char* name;
    http::ClientOptions options;
    base::Duration timeout, low_speed_time;
    int64_t low_speed_limit;
  };
  // A client without limits of its own must get the upload defaults; one that sets them must keep
  // its values.
  const Case cases[] = {
      {"a client without limits",
       {},
       kDirectUploadTimeout,
       cloudcall::kStallTime,
       cloudcall::kLowSpeedLimit},
      {"a client with its own",
       {.timeout = 3 * base::kSecond,
        .low_speed_limit = 9,
        .low_speed_time = 20 * base::kMillisecond},
       3 * base::kSecond,
       20 * base::kMillisecond,
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers in place of the network and records the options of each call, which the fake cloud
    // could not show.
    auto fake = std::make_shared<http::testing::FakeTransport>([](const http::Request&) {
      return http::testing::Reply(200, "", {{"ETag", "e"}});
    });
    http::ClientOptions options = c.options;
    options.transport = fake;
    HTTPClient client = NewHTTPClient(cloud_.base(), "tok-secret", http::Client(options));
    client.Now = [] { return kUploadT0; };
    StringReader body("hello");
    ASSERT_TRUE(client.Upload(ctx_, Op(), body));
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].options.timeout, c.timeout);
    EXPECT_EQ(fake->calls()[0].options.low_speed_limit, c.low_speed_limit);
    EXPECT_EQ(fake->calls()[0].options.low_speed_time, c.low_speed_time);
  }

  // Object storage that takes the bytes and never answers.
  auto silent = std::make_shared<http::testing::FakeTransport>(
      [](const http::Request&) { return http::testing::SlowRead(200, ""); });
  // No timeout is set here, so the short low-speed window of 50 milliseconds is what ends the
  // upload, and it keeps the test quick.
  HTTPClient client = NewHTTPClient(cloud_.base(), "tok-secret",
                                    http::Client({.low_speed_limit = 1024,
                                                  .low_speed_time = 50 * base::kMillisecond,
                                                  .transport = silent}));
  client.Now = [] { return kUploadT0; };
  StringReader body("hello");
  auto got = client.Upload(ctx_, Op(), body);
  ASSERT_FALSE(got);
  const ClientError ce = ClientErrorOf(got.error());
  EXPECT_EQ(ce.Code, "direct_upload_unavailable");
  EXPECT_TRUE(ce.Retryable);
  EXPECT_EQ(ce.Stage, "upload");
  // The stall must stay recognisable in the error chain, because the code alone is shared with
  // refused connections and bad bodies.
  EXPECT_TRUE(base::Is(got.error(), http::ErrStalled)) << AllText(got.error());
}

}  // namespace
}  // namespace strovia::artifactsync
