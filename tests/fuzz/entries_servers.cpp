// Entries of the two servers: MCP requests (line-delimited JSON-RPC) and the
// local API's requests, each against a small archive of its own.
#include <unistd.h>

#include <sstream>
#include <string>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/http.h"
#include "cli/internal/apiserve/listener.h"
#include "cli/internal/mcp/server.h"
#include "cli/internal/mcp/service.h"
#include "tests/fuzz/archive.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace {

// A client that goes away at once: a streamed reply ends at its first write.
class GoneClient final : public apiserve::StreamWriter {
 public:
  explicit GoneClient(base::Context ctx) : ctx_(std::move(ctx)) {}
  bool Write(std::string_view) override {
    ctx_.Cancel();
    return false;
  }
  bool Flush() override { return Write(""); }
  const base::Context& context() const override { return ctx_; }

 private:
  base::Context ctx_;
};

std::string_view TrimCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The request the HTTP transport hands to the API for the input, read as
// "<method> <target>" on the first line, then header lines up to a blank
// line, then the body. The target is split and decoded by the transport's
// own function, as the listener receives it.
apiserve::Request RequestOf(std::string_view input, const base::Context& ctx) {
  apiserve::Request r;
  auto [first, rest] = SplitFirstLine(input);
  if (first.empty() && !input.empty() && input.find('\n') == std::string_view::npos) first = input;
  first = TrimCR(first);
  const size_t sp = first.find(' ');
  r.method = std::string(first.substr(0, sp));
  const std::string target(sp == std::string_view::npos ? std::string_view()
                                                        : first.substr(sp + 1));
  apiserve::SetRequestTarget(r, target);
  while (!rest.empty()) {
    auto [line, after] = SplitFirstLine(rest);
    if (line.empty() && after.size() == rest.size()) break;  // no line feed: the body begins
    rest = after;
    line = TrimCR(line);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), std::string(value));
  }
  r.body = rest;
  r.remote_addr = "127.0.0.1";
  r.remote_port = 40000;
  r.local_addr = "127.0.0.1";
  r.local_port = 7341;
  r.context = ctx;
  return r;
}

}  // namespace

void FuzzMCP(std::string_view input) {
  auto store = NewArchive(/*seeded=*/true);
  mcp::Service service{.Store = store.get(),
                       .DataDir = FreshDir("mcp"),
                       .Clock = &FixedClock(),
                       .Env = [](const char*) { return std::string(); }};
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  (void)mcp::Serve(base::Context::Background(), service, in, out);
}

void FuzzLocalAPI(std::string_view input) {
  auto store = NewArchive(/*seeded=*/true);
  api::Server server;
  server.Store = store.get();
  server.DataDir = FreshDir("local_api");
  server.Token = "fuzz-token";
  server.eventPollInterval = 1000000;  // 1 ms
  server.PeerOwner = [](const apiserve::Request&) -> std::optional<uid_t> { return ::getuid(); };
  const apiserve::HttpHandler handler = server.Handler();
  const base::Context ctx = base::Context::Background().WithCancel();
  apiserve::Request r = RequestOf(input, ctx);
  apiserve::ResponseWriter w;
  handler(r, w);
  if (w.stream()) {
    GoneClient client(ctx);
    w.stream()(client);
  }
  ctx.Cancel();
}

}  // namespace strovia::fuzz
