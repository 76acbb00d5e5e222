// The local API's HTTP transport, run for real: each input becomes bytes on
// one end of a socket pair whose other end the listener serves, and what
// comes back is checked against what was sent.
//
// The first byte of the input picks the form:
//  - raw: the rest is sent as it is. Every request the handler saw was
//    answered once, and nothing else came back but at most one refusal of
//    the transport's own, after which the connection ended.
//  - requests: the rest describes pipelined requests (method, path, a header
//    value, a body sent by length or in chunks with sizes in varied forms,
//    extensions and trailers). The handler sees each request once, in order,
//    with the target, header value and body as sent.
//  - range: the rest is an app file's bytes and a Range header; the answer
//    agrees with RFC 9110 (206 with the bytes asked for, 416 with the
//    file's size, or the whole file for a range the server may ignore).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/http.h"
#include "cli/internal/apiserve/http_transport.h"
#include "cli/internal/apiserve/listener.h"
#include "cli/internal/apiserve/router.h"
#include "core/base/files.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {
namespace {

// The transport comes from a static library here, and the loader's weak
// reference to its entry pulls nothing out of an archive: this strong one
// links it in, so the listener finds it in the program.
[[maybe_unused]] __attribute__((used))
const StroviaHttpModule* (*const kLinkedTransport)(void) = &strovia_http_module_v5;

constexpr size_t kEchoLimit = 4096;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "transport property failed: %s\n", what.c_str());
  std::abort();
}

struct Seen {
  std::string method, target, probe, body;
};

// The listener of the whole process, with a handler that records what each
// request brought, and serves the app directory under /app/.
struct Harness {
  std::mutex mu;
  std::vector<Seen> seen;
  std::string app_dir;
  std::unique_ptr<apiserve::Listener> listener;
  std::thread serving;

  Harness() {
    app_dir = FreshDir("transport_app");
    (void)base::WriteFile(app_dir + "/index.html", "<html></html>");
    api::Server app;
    app.AppDir = app_dir;
    app.AuthDisabled = true;
    app.PeerOwner = [](const apiserve::Request&) -> std::optional<uid_t> { return ::geteuid(); };
    apiserve::HttpHandler app_handler = app.Handler();
    apiserve::HttpHandler handler = [this, app_handler](apiserve::Request& r,
                                                        apiserve::ResponseWriter& w) {
      if (r.path.rfind("/app/", 0) == 0) {
        Record(r, "");
        r.path = r.path.substr(4);
        r.raw_path.clear();
        // A socket pair has no address: the app answers loopback clients only.
        if (r.remote_addr.empty()) r.remote_addr = "127.0.0.1:1";
        app_handler(r, w);
        return;
      }
      if (r.method == "POST" && !apiserve::readRouteBody(r, kEchoLimit, w)) {
        if (w.status_written()) Record(r, "!" + std::to_string(w.status()));
        return;
      }
      Record(r, std::string(r.body));
      w.Write("ok");
    };
    apiserve::ListenOptions options;
    options.threads = 2;
    options.read_timeout = 2 * base::kSecond;
    auto l = apiserve::Listener::Listen("127.0.0.1:0", handler, options);
    if (!l) Fail("listen: " + l.error().message());
    listener = std::move(*l);
    serving = std::thread([this] { (void)listener->Serve(); });
  }

  void Record(const apiserve::Request& r, std::string body) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({r.method, r.raw_path.empty() ? r.path : r.raw_path, r.headers.Get("X-Probe"),
                    std::move(body)});
  }

  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(seen, {});
  }
};

Harness& TheHarness() {
  // Never destroyed: the listener serves until the process ends.
  static Harness* h = new Harness();
  return *h;
}

// Sends the bytes on a new connection, half-closes it, and returns all that
// came back before the server closed it.
std::string Exchange(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  if (!TheHarness().listener->ServeConnection(fds[0])) Fail("serve connection");
  const int fd = fds[1];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  bool write_done = bytes.empty();
  if (write_done) ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) Fail("the server neither answered nor closed");
    pollfd p{fd, static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && !write_done) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN) bytes = {};
      if (bytes.empty()) {
        write_done = true;
        ::shutdown(fd, SHUT_WR);
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

struct Reply {
  int status = 0;
  std::string head, body;
  std::string Header(std::string_view name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t end = head.find("\r\n", at + 2);
      std::string_view line(head.data() + at + 2,
                            (end == std::string::npos ? head.size() : end) - at - 2);
      const size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        line.remove_prefix(colon + 1);
        while (line.starts_with(' ')) line.remove_prefix(1);
        return std::string(line);
      }
      at = end;
    }
    return "";
  }
};

// The replies in what came back, in order; 100 Continue is passed over.
// Any byte that is not part of a well-formed reply fails. heads[i]: the i-th
// reply answers HEAD, and carries no body whatever its length says.
std::vector<Reply> Replies(std::string_view out, const std::vector<bool>& heads = {}) {
  std::vector<Reply> replies;
  while (!out.empty()) {
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || !out.starts_with("HTTP/1.1 ")) Fail("garbled reply");
    Reply r;
    r.head = std::string(out.substr(0, end + 2));
    r.status = std::atoi(r.head.c_str() + 9);
    out.remove_prefix(end + 4);
    if (r.status == 100) continue;
    const std::string length = r.Header("Content-Length");
    if (r.Header("Transfer-Encoding") == "chunked") Fail("a chunked reply to a plain request");
    const bool to_head = replies.size() < heads.size() && heads[replies.size()];
    if (!length.empty() && !to_head) {
      const size_t n = std::strtoull(length.c_str(), nullptr, 10);
      if (n > out.size()) Fail("a reply shorter than its length");
      r.body = std::string(out.substr(0, n));
      out.remove_prefix(n);
    }
    replies.push_back(std::move(r));
  }
  return replies;
}

void RunRaw(std::string_view input) {
  const std::string out = Exchange(input);
  const std::vector<Seen> seen = TheHarness().Take();
  std::vector<bool> heads;
  for (const Seen& s : seen) heads.push_back(s.method == "HEAD");
  const std::vector<Reply> replies = Replies(out, heads);
  // Each request seen was answered once; at most one more answer, the
  // transport's own refusal, which ends the connection.
  if (replies.size() < seen.size() || replies.size() > seen.size() + 1)
    Fail("replies do not match the requests served");
  if (replies.size() == seen.size() + 1 && replies.back().Header("Connection") != "close")
    Fail("a refusal that kept the connection");
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].Header("Connection") == "close") Fail("a reply after the connection said close");
  }
}

// Reads the input a byte at a time; zeros once it is spent.
struct Bytes {
  std::string_view in;
  uint8_t Next() {
    if (in.empty()) return 0;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  // A token of letters and digits, up to `max` long.
  std::string Token(size_t max) {
    std::string out;
    const size_t n = Next() % (max + 1);
    for (size_t i = 0; i < n; ++i) {
      static constexpr char kChars[] =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      out.push_back(kChars[Next() % (sizeof kChars - 1)]);
    }
    return out;
  }
  std::string Data(size_t max) {
    const size_t wanted = Next() % (max + 1);  // before in.size(): Next takes a byte
    const size_t n = std::min<size_t>(wanted, in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
};

std::string Hex(size_t n, bool upper, int zeros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%zX" : "%zx", n);
  return std::string(static_cast<size_t>(zeros), '0') + buf;
}

void RunRequests(std::string_view input) {
  Bytes b{input};
  const size_t count = 1 + b.Next() % 4;
  std::string wire;
  std::vector<Seen> sent;
  for (size_t i = 0; i < count; ++i) {
    Seen want;
    const bool post = (b.Next() & 1) != 0;
    want.method = post ? "POST" : "GET";
    want.target = "/echo/" + b.Token(12);
    want.probe = b.Token(20);
    wire += want.method + " " + want.target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: " + want.probe + "\r\n";
    if (!post) {
      wire += "\r\n";
      sent.push_back(std::move(want));
      continue;
    }
    const uint8_t form = b.Next();
    if ((form & 1) == 0) {
      want.body = b.Data(200);
      wire += "Content-Length: " + std::to_string(want.body.size()) + "\r\n\r\n" + want.body;
    } else {
      wire += "Transfer-Encoding: chunked\r\n\r\n";
      const size_t chunks = b.Next() % 5;
      for (size_t c = 0; c < chunks; ++c) {
        std::string data = b.Data(60);
        if (data.empty()) continue;  // an empty chunk would end the body
        const uint8_t style = b.Next();
        wire += Hex(data.size(), (style & 1) != 0, style >> 5);
        if ((style & 2) != 0) {
          // An extension's value is a token of at least one character: an
          // empty one is malformed framing, rightly refused.
          const std::string value = b.Token(5);
          wire += ";ext" + (value.empty() ? "" : "=" + value);
        }
        wire += "\r\n" + data + "\r\n";
        want.body += data;
      }
      const uint8_t last = b.Next();
      wire += std::string(1 + last % 3, '0');
      wire += "\r\n";
      if ((last & 8) != 0) wire += "X-Trailer: " + b.Token(8) + "\r\n";
      wire += "\r\n";
    }
    sent.push_back(std::move(want));
  }
  const std::vector<Reply> replies = Replies(Exchange(wire));
  const std::vector<Seen> seen = TheHarness().Take();
  if (seen.size() != sent.size()) Fail("a request was not served exactly once");
  if (replies.size() != sent.size()) Fail("a request was not answered exactly once");
  for (size_t i = 0; i < sent.size(); ++i) {
    if (seen[i].method != sent[i].method || seen[i].target != sent[i].target)
      Fail("the request line changed on its way");
    if (seen[i].probe != sent[i].probe) Fail("a header value changed on its way");
    if (seen[i].body != sent[i].body) Fail("the body changed on its way");
    if (replies[i].status != 200) Fail("a well-formed request was refused");
  }
}

void RunRange(std::string_view input) {
  Bytes b{input};
  const uint8_t form = b.Next();
  const uint64_t first = b.Next() % 64;
  const uint64_t last = b.Next() % 64;
  const std::string content(b.in.substr(0, std::min<size_t>(b.in.size(), 48)));
  Harness& h = TheHarness();
  if (!base::WriteFile(h.app_dir + "/file.bin", content)) Fail("write the app file");
  std::string range;
  switch (form % 4) {
    case 0:
      range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
      break;
    case 1:
      range = "bytes=" + std::to_string(first) + "-";
      break;
    case 2:
      range = "bytes=-" + std::to_string(last);
      break;
    default:
      range = "bytes=" + std::to_string(first) + "-" + std::to_string(last) + ",0-0";
      break;
  }
  const bool head = (form & 4) != 0;
  const std::string request = std::string(head ? "HEAD" : "GET") +
                              " /app/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range +
                              "\r\nConnection: close\r\n\r\n";
  const std::vector<Reply> replies = Replies(Exchange(request), {head});
  (void)h.Take();
  if (replies.size() != 1) Fail("not one answer to a range request");
  const Reply& r = replies[0];
  const uint64_t size = content.size();
  // RFC 9110 14.1.2: a range whose last position is below its first is
  // invalid (ignored: the whole representation); one that starts at or past
  // the end, or a suffix of length zero, cannot be satisfied.
  int want_status = 200;
  uint64_t from = 0, to = size;  // [from, to)
  if (head || form % 4 == 3) {
    want_status = 200;  // a range is answered for GET only, and one range only
  } else if (form % 4 == 2) {
    if (last == 0 || size == 0) {
      want_status = 416;
    } else {
      want_status = 206;
      from = size - std::min(last, size);
    }
  } else if (form % 4 == 0 && last < first) {
    want_status = 200;
  } else if (first >= size) {
    want_status = 416;
  } else {
    want_status = 206;
    from = first;
    to = form % 4 == 0 ? std::min(last + 1, size) : size;
  }
  if (r.status != want_status) Fail("range status " + std::to_string(r.status) + " for " + range);
  if (want_status == 416) {
    if (r.Header("Content-Range") != "bytes */" + std::to_string(size))
      Fail("416 without the file's size");
    return;
  }
  if (head) {
    if (r.Header("Content-Length") != std::to_string(size)) Fail("HEAD with another length");
    return;
  }
  if (r.body != content.substr(from, to - from)) Fail("range body is not the bytes asked for");
  if (want_status == 206 && r.Header("Content-Range") != "bytes " + std::to_string(from) + "-" +
                                                             std::to_string(to - 1) + "/" +
                                                             std::to_string(size))
    Fail("Content-Range does not name the bytes sent");
}

}  // namespace

void FuzzLocalAPITransport(std::string_view input) {
  if (input.empty()) return;
  const uint8_t form = static_cast<uint8_t>(input.front()) % 3;
  input.remove_prefix(1);
  switch (form) {
    case 0:
      RunRaw(input);
      break;
    case 1:
      RunRequests(input);
      break;
    default:
      RunRange(input);
      break;
  }
}

}  // namespace strovia::fuzz
