// The libcurl transports: a fresh handle per call, or one handle kept for a
// session so that its connections are reused.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/http/curl_library.h"
#include "core/base/http/http.h"
#include "core/base/http/transport.h"
#include "core/base/http/url_internal.h"
#include "core/base/text.h"

namespace strovia::http {

const base::Error ErrTimeout = base::NewSentinel("request timeout exceeded");
const base::Error ErrStalled = base::NewSentinel("transfer stalled");
const base::Error ErrBodyRead = base::NewSentinel("read response body");

namespace {

// How long the transfer loop sleeps at most before it looks at the context
// again: the bound on how late a cancellation is noticed.
constexpr long kPollMillis = 20;

using internal::CurlLibrary;
using internal::LoadedCurl;

struct EasyDeleter {
  void operator()(CURL* c) const { LoadedCurl().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { LoadedCurl().multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { LoadedCurl().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ListHandle = std::unique_ptr<curl_slist, ListDeleter>;

struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* easy = nullptr;
  int64_t limit = -1;
  Response response;
  bool headers_done = false;  // the blank line after the final headers arrived
  bool truncated = false;     // the body reached the limit and the transfer was stopped
  int64_t received = 0;       // body bytes kept or handed on

  BodySink* sink = nullptr;
  bool sink_begun = false;
  bool to_sink = false;  // decided at the first body byte: a 2xx reply goes to the sink

  BodySource* source = nullptr;
  int64_t source_left = 0;
  int64_t source_sent = 0;

  std::optional<base::Error> callback_error;  // a source's or sink's failure
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line: an interim (1xx) response came before.
    t->response.headers.clear();
    t->headers_done = false;
    return len;
  }
  if (t->headers_done) return len;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

int StatusOf(CURL* easy) {
  long status = 0;
  LoadedCurl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

// Hands the reply's head to the sink once; false when the sink refused it.
bool BeginSink(Transfer* t, int status) {
  if (t->sink_begun) return true;
  t->sink_begun = true;
  t->response.status = status;
  if (base::Status st = t->sink->Begin(t->response); !st) {
    t->callback_error = st.error();
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t->received == 0 && t->sink != nullptr && !t->sink_begun) {
    int status = StatusOf(t->easy);
    t->to_sink = status >= 200 && status <= 299;
    if (t->to_sink && !BeginSink(t, status)) return 0;
  }
  size_t keep = len;
  if (t->limit >= 0) {
    int64_t room = std::max<int64_t>(0, t->limit - t->received);
    if (static_cast<int64_t>(len) > room) {
      keep = static_cast<size_t>(room);
      t->truncated = true;
    }
  }
  if (keep > 0) {
    if (t->to_sink) {
      if (base::Status st = t->sink->Write(std::string_view(data, keep)); !st) {
        t->callback_error = st.error();
        return 0;
      }
    } else {
      t->response.body.append(data, keep);
    }
    t->received += static_cast<int64_t>(keep);
  }
  return t->truncated ? 0 : len;  // anything but len stops the transfer
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want =
      static_cast<size_t>(std::min<int64_t>(t->source_left, static_cast<int64_t>(size * count)));
  if (want == 0) return 0;
  auto n = t->source->Read(std::span<char>(buffer, want));
  if (!n) {
    t->callback_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0 || *n > want) {
    t->callback_error = base::Errorf("request body ended after {} of {} bytes", t->source_sent,
                                     t->source->Length());
    return CURL_READFUNC_ABORT;
  }
  t->source_left -= static_cast<int64_t>(*n);
  t->source_sent += static_cast<int64_t>(*n);
  return *n;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (base::Status st = t->source->Rewind(); !st) {
    t->callback_error = st.error();
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->source_left = t->source->Length();
  t->source_sent = 0;
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

bool EqualsASCIIFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

// Loopback never goes through a proxy; the user's own exceptions still hold.
std::string NoProxyList() {
  const char* env = getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = getenv("NO_PROXY");
  std::string list = env == nullptr ? "" : std::string(base::TrimSpace(env));
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

bool Append(ListHandle& list, const std::string& line) {
  curl_slist* next = LoadedCurl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

long WholeSecondsUp(base::Duration d) {
  return static_cast<long>((d + base::kSecond - 1) / base::kSecond);
}

// One exchange on `easy`, driven through `multi`. The handles may be fresh
// or kept from an earlier call; the options of that call are reset here.
base::Result<Response> Perform(const CurlLibrary& curl, CURL* easy, CURLM* multi,
                               const base::Context& ctx, const Request& req,
                               const ClientOptions& options) {
  internal::URLHandle url = TRY(internal::ParseHTTPURL(req.url));
  curl.easy_reset(easy);

  Transfer t;
  t.ctx = &ctx;
  t.easy = easy;
  t.limit = req.max_response_bytes;
  t.sink = req.body_sink;
  t.source = req.body_source;
  if (t.source != nullptr) t.source_left = t.source->Length();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string no_proxy = NoProxyList();

  bool send_body = req.method != "GET" && req.method != "HEAD" &&
                   (!req.body.empty() || t.source != nullptr || req.method == "POST" ||
                    req.method == "PUT" || req.method == "PATCH");
  ListHandle headers;
  bool ok = Append(headers, "Expect:");  // no 100-continue round trip
  bool has_content_type = std::any_of(req.headers.begin(), req.headers.end(), [](const Header& h) {
    return EqualsASCIIFold(h.name, "Content-Type");
  });
  if (send_body && !has_content_type) ok = ok && Append(headers, "Content-Type:");
  for (const Header& h : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    ok = ok && Append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!ok) return base::Fail(base::Errorf("out of memory"));

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl.easy_setopt(easy, o, v);
  };
  opt(CURLOPT_CURLU, url.get());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_MAXREDIRS, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_NOPROXY, no_proxy.c_str());
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_HEADERFUNCTION, &OnHeader);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  opt(CURLOPT_WRITEFUNCTION, &OnBody);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  opt(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  if (options.timeout > 0) {
    long ms = static_cast<long>(std::max<base::Duration>(1, options.timeout / base::kMillisecond));
    opt(CURLOPT_TIMEOUT_MS, ms);
  }
  if (options.low_speed_limit > 0 && options.low_speed_time > 0) {
    opt(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_limit));
    opt(CURLOPT_LOW_SPEED_TIME, WholeSecondsUp(options.low_speed_time));
  }
  if (req.method == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else {
    if (t.source != nullptr) {
      opt(CURLOPT_POST, 1L);
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.source->Length()));
      opt(CURLOPT_READFUNCTION, &OnRead);
      opt(CURLOPT_READDATA, static_cast<void*>(&t));
      opt(CURLOPT_SEEKFUNCTION, &OnSeek);
      opt(CURLOPT_SEEKDATA, static_cast<void*>(&t));
    } else if (send_body) {
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      opt(CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") opt(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (set != CURLE_OK)
    return base::Fail(base::Errorf("configure request: {}", curl.easy_strerror(set)));

  if (curl.multi_add_handle(multi, easy) != CURLM_OK)
    return base::Fail(base::Errorf("start transfer"));
  // The multi loop instead of curl_easy_perform: it wakes at least every
  // kPollMillis, so a cancelled context stops even an idle connection soon.
  bool stopped = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl.multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl.multi_info_read(multi, &queued);
      result = (msg != nullptr && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    mc = curl.multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl.multi_strerror(mc));
      break;
    }
  }
  curl.multi_remove_handle(multi, easy);
  const int status = StatusOf(easy);
  // Nothing set for this call may outlive it in a kept handle; its
  // connections stay.
  curl.easy_reset(easy);

  const bool stopped_at_limit = result == CURLE_WRITE_ERROR && t.truncated && !t.callback_error;
  if (!stopped && (result == CURLE_OK || stopped_at_limit)) {
    t.response.status = status;
    t.response.body_truncated = t.truncated;
    if (t.sink != nullptr && t.received == 0 && t.response.status >= 200 &&
        t.response.status <= 299 && !BeginSink(&t, status))
      return base::Fail(*t.callback_error);
    return std::move(t.response);
  }

  base::Error cause = base::Errorf("transfer failed");
  if (t.callback_error) {
    cause = *t.callback_error;
  } else if (stopped || result == CURLE_ABORTED_BY_CALLBACK) {
    cause = ctx.Done() ? ctx.Err().error() : base::ErrCanceled;
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    // libcurl gives the two limits one code; only the low-speed one says so.
    cause = base::HasPrefix(errbuf, "Operation too slow") ? ErrStalled : ErrTimeout;
  } else {
    cause = base::NewError(errbuf[0] != '\0' ? std::string(errbuf) : curl.easy_strerror(result));
  }
  if (t.headers_done && !t.callback_error) {
    cause = base::JoinMessage(fmt::format("{}: {}", ErrBodyRead.message(), cause.message()),
                              ErrBodyRead, cause);
  }
  return base::Fail(cause);
}

class OneShotTransport final : public Transport {
 public:
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                   const ClientOptions& options) override {
    const CurlLibrary* curl = TRY(internal::LoadCurl());
    EasyHandle easy(curl->easy_init());
    MultiHandle multi(curl->multi_init());
    if (!easy || !multi) return base::Fail(base::Errorf("out of memory"));
    return Perform(*curl, easy.get(), multi.get(), ctx, req, options);
  }
};

// The multi handle holds the connection cache: as long as it lives, a
// request to a host already connected goes out on that connection.
class SessionTransport final : public Transport {
 public:
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                   const ClientOptions& options) override {
    const CurlLibrary* curl = TRY(internal::LoadCurl());
    std::lock_guard<std::mutex> lock(mu_);
    if (!easy_) easy_.reset(curl->easy_init());
    if (!multi_) multi_.reset(curl->multi_init());
    if (!easy_ || !multi_) return base::Fail(base::Errorf("out of memory"));
    return Perform(*curl, easy_.get(), multi_.get(), ctx, req, options);
  }

 private:
  std::mutex mu_;
  // The easy handle goes first: libcurl wants it out of the multi handle,
  // which Perform always leaves it.
  MultiHandle multi_;
  EasyHandle easy_;
};

}  // namespace

Transport& DefaultTransport() {
  static OneShotTransport* const transport = new OneShotTransport();
  return *transport;
}

std::shared_ptr<Transport> NewSessionTransport() { return std::make_shared<SessionTransport>(); }

}  // namespace strovia::http
