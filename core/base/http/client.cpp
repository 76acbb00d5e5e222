#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/base/http/http.h"
#include "core/base/http/url_internal.h"
#include "core/base/text.h"

namespace strovia::http {

const base::Error ErrTimeout = base::NewSentinel("request timeout exceeded");
const base::Error ErrBodyRead = base::NewSentinel("read response body");

namespace {

// How long the transfer loop sleeps at most before it looks at the context
// again: the bound on how late a cancellation is noticed.
constexpr long kPollMillis = 20;

CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using ListHandle = std::unique_ptr<curl_slist, ListDeleter>;

struct Transfer {
  const base::Context* ctx = nullptr;
  int64_t limit = -1;
  Response response;
  bool headers_done = false;  // the blank line after the final headers arrived
  bool truncated = false;     // the body reached the limit and the transfer was stopped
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

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t->limit >= 0) {
    size_t room = static_cast<size_t>(t->limit) - std::min(t->response.body.size(), static_cast<size_t>(t->limit));
    if (len > room) {
      t->response.body.append(data, room);
      t->truncated = true;
      return 0;  // anything but len stops the transfer
    }
  }
  t->response.body.append(data, len);
  return len;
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
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  std::string where = fmt::format("{} {}", req.method, base::Quote(DisplayURL(req.url)));
  if (base::Status st = ValidateRequest(req); !st) return base::Fail(base::Wrap(st.error(), where));
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().error(), where));
  if (CURLcode rc = GlobalInit(); rc != CURLE_OK)
    return base::Fail(base::Errorf("initialise libcurl: {}", curl_easy_strerror(rc)));

  internal::URLHandle url = TRY(internal::ParseHTTPURL(req.url));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail(base::Wrap(base::Errorf("out of memory"), where));

  Transfer t;
  t.ctx = &ctx;
  t.limit = req.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string no_proxy = NoProxyList();

  bool send_body = req.method != "GET" && req.method != "HEAD" &&
                   (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                    req.method == "PATCH");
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
  if (!ok) return base::Fail(base::Wrap(base::Errorf("out of memory"), where));

  CURL* c = easy.get();
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, o, v);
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
  if (options_.timeout > 0) {
    long ms = static_cast<long>(std::max<base::Duration>(1, options_.timeout / base::kMillisecond));
    opt(CURLOPT_TIMEOUT_MS, ms);
  }
  if (req.method == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else {
    if (send_body) {
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      opt(CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") opt(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (set != CURLE_OK)
    return base::Fail(base::Wrap(base::Errorf("configure request: {}", curl_easy_strerror(set)), where));

  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK)
    return base::Fail(base::Wrap(base::Errorf("start transfer"), where));
  // The multi loop instead of curl_easy_perform: it wakes at least every
  // kPollMillis, so a cancelled context stops even an idle connection soon.
  bool stopped = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &queued);
      result = (msg != nullptr && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), c);

  if (!stopped && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.truncated))) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    t.response.body_truncated = t.truncated;
    return std::move(t.response);
  }

  base::Error cause = base::Errorf("transfer failed");
  if (stopped || result == CURLE_ABORTED_BY_CALLBACK) {
    cause = ctx.Done() ? ctx.Err().error() : base::ErrCanceled;
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    cause = ErrTimeout;
  } else {
    cause = base::NewError(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result));
  }
  if (t.headers_done) {
    cause = base::JoinMessage(fmt::format("{}: {}", ErrBodyRead.message(), cause.message()),
                              ErrBodyRead, cause);
  }
  return base::Fail(base::Wrap(cause, where));
}

}  // namespace strovia::http
