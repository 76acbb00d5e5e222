// The MCP server: line-delimited JSON-RPC 2.0 over a pair of streams (the
// process's standard input and output under `mcp serve`).
//
//   mcp::Service service{.Store = store.get(), .DataDir = data_dir};
//   base::Status st = mcp::Serve(ctx, service, std::cin, std::cout);
//
// One request per input line, one response per output line (compact JSON and
// one line feed, flushed at once). It answers "initialize", "tools/list" and
// "tools/call", and takes "notifications/initialized" without answering. It
// needs no handshake and keeps no state: every line stands on its own. A
// request without an id (absent or null) is carried out in full and not
// answered; only a line that is not a request at all is answered without
// an id ("parse error", id null). Every failure of a tool call is a
// JSON-RPC error with the failure's text: kArchiveBusyCode when the
// archive's write lock could not be had, -32602 for any other.
//
// Requests are handled strictly one after another on the calling thread;
// the service's store and backend belong to the caller. So that no request
// waits long behind another, a tool call waits for the archive's write lock
// 5 s at most (sqlite::LockWaitLimit) and then fails naming the process that
// holds it, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/mcp/service.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace strovia::mcp {

// The longest request line, its line feed included: 4 MiB.
inline constexpr size_t kMaxRequestLineBytes = 4194304;

// The JSON-RPC error code of a tool call that failed: a call whose write the
// archive's lock kept out (another process held it past the wait), which
// the agent may make again later, and any other failure.
inline constexpr int64_t kArchiveBusyCode = -32001;
inline constexpr int64_t kInvalidParamsCode = -32602;

// Serves until the input ends (no error). Ends with "read JSON-RPC request:
// %w" when reading fails or a line is longer than kMaxRequestLineBytes (the
// rest of the input is not read), and with "write JSON-RPC response: %w" when
// a response cannot be written. The context is passed to every tool call;
// the loop itself does not watch it.
base::Status Serve(const base::Context& ctx, const Service& service, std::istream& in,
                   std::ostream& out);

namespace internal {

struct RPCReply {
  std::string line;    // the response as compact JSON, without a line feed
  bool write = false;  // false: nothing is written for this request
};

// One trimmed, non-empty request line handled as Serve handles it.
RPCReply handleRPCRequest(const base::Context& ctx, const Service& service, std::string_view line);

}  // namespace internal

}  // namespace strovia::mcp
