// A stand-in Transport for tests: it records every request and answers with
// what the test scripts, including the faults of a real network (a reset
// mid-body, a server that stops sending). Any caller that takes an
// http::Client can be given one:
//
//   auto fake = std::make_shared<http::testing::FakeTransport>(
//       [](const http::Request&) { return http::testing::ResetMidBody(200, "{\"a\":1}", 4); });
//   http::Client client({.transport = fake});
//   ... the code under test ...
//   EXPECT_EQ(fake->calls().size(), 1u);
//
// Header-only; needs no server. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/http/http.h"
#include "core/base/http/transport.h"

namespace strovia::http::testing {

// What one scripted exchange does.
struct Outcome {
  // Fails before any reply arrives (a refused connection) when set.
  std::optional<base::Error> no_reply{};
  Response reply{};
  // The connection resets after this many bytes of the reply's body.
  std::optional<size_t> reset_after{};
  // After the headers and reply.body, nothing more arrives: the call ends
  // when its context is done, or at the client's timeout or low-speed time.
  bool stall = false;
};

inline Outcome Reply(int status, std::string body, std::vector<Header> headers = {}) {
  return Outcome{
      .reply = Response{.status = status, .headers = std::move(headers), .body = std::move(body)}};
}
inline Outcome NoReply(std::string why = "connection refused") {
  return Outcome{.no_reply = base::NewError(std::move(why))};
}
inline Outcome ResetMidBody(int status, std::string body, size_t after) {
  Outcome o = Reply(status, std::move(body));
  o.reset_after = after;
  return o;
}
inline Outcome SlowRead(int status, std::string first_bytes) {
  Outcome o = Reply(status, std::move(first_bytes));
  o.stall = true;
  return o;
}

// The error the real transport gives for a reset connection.
inline const base::Error& ErrConnectionReset() {
  static const base::Error err = base::NewSentinel("Recv failure: Connection reset by peer");
  return err;
}

class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Outcome(const Request&)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // One seen request: the request as given (a body source read into `body`,
  // the source and sink pointers cleared) and the client's options.
  struct Call {
    Request request;
    ClientOptions options;
  };
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                   const ClientOptions& options) override {
    Request seen = req;
    seen.body_source = nullptr;
    seen.body_sink = nullptr;
    if (req.body_source != nullptr) {
      char buf[4096];
      for (;;) {
        size_t n = TRY(req.body_source->Read(std::span<char>(buf, sizeof buf)));
        if (n == 0) break;
        seen.body.append(buf, n);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ClientOptions kept = options;
      kept.transport = nullptr;  // no cycle through this transport
      calls_.push_back(Call{seen, kept});
    }
    Outcome out = handler_(req);
    if (out.no_reply) return base::Fail(*out.no_reply);

    Response resp = std::move(out.reply);
    std::string body = std::move(resp.body);
    resp.body.clear();
    const bool reset = out.reset_after && *out.reset_after < body.size();
    if (reset) body.resize(*out.reset_after);
    if (req.max_response_bytes >= 0 && body.size() > static_cast<size_t>(req.max_response_bytes)) {
      body.resize(static_cast<size_t>(req.max_response_bytes));
      resp.body_truncated = true;
    }
    if (req.body_sink != nullptr && resp.status >= 200 && resp.status <= 299) {
      TRY(req.body_sink->Begin(resp));
      if (!body.empty()) TRY(req.body_sink->Write(body));
    } else {
      resp.body = std::move(body);
    }
    if (reset) return base::Fail(BodyRead(ErrConnectionReset()));
    if (out.stall) return base::Fail(BodyRead(Stall(ctx, options)));
    return resp;
  }

 private:
  static base::Error BodyRead(const base::Error& cause) {
    return base::JoinMessage("read response body: " + cause.message(), ErrBodyRead, cause);
  }

  // Waits as a stalled transfer would, and says what ended it.
  static base::Error Stall(const base::Context& ctx, const ClientOptions& options) {
    base::Duration limit = options.timeout;
    base::Error why = ErrTimeout;
    if (options.low_speed_limit > 0 && options.low_speed_time > 0 &&
        (limit <= 0 || options.low_speed_time < limit)) {
      limit = options.low_speed_time;
      why = ErrStalled;
    }
    base::Status waited = limit > 0 ? ctx.Sleep(limit) : ctx.Wait();
    return waited ? why : waited.error();
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace strovia::http::testing
