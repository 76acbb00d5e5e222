/*
 * Reads JSON-RPC requests line by line, runs them and writes the replies. Serve cuts the input
 * into lines and passes each trimmed, non-empty one to handleRPCRequest, which decodes it, picks
 * the method and returns the finished line with a flag saying whether to write it. Tool calls go
 * on through callTool to the Service. Failures of a request become JSON-RPC errors and the loop
 * goes on; failures of the streams end Serve with an error.
 */
#include "cli/internal/mcp/server.h"

#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "cli/internal/mcp/tools.h"
#include "core/base/json/json.h"
#include "core/base/text.h"
#include "core/store/sqlite/lock_wait.h"

namespace strovia::mcp {

namespace {

constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
// Only a starting capacity that spares regrowth for common lines; a longer line still grows, up to
// kMaxRequestLineBytes.
constexpr size_t kInitialLineBuffer = 65536;

// One decoded request line. Members are matched as the system's JSON records
// match keys (exactly, else without regard to case).
struct rpcRequest {
  std::string jsonrpc;
  std::string id;  // raw JSON text; empty when absent or null (a notification)
  std::string method;
  // Absent and null differ: null is kept as the text "null", so a tools/call gets past the "params
  // are required" check and fails later for want of a name.
  std::optional<std::string> params;  // raw JSON text when present
};

struct rpcError {
  int64_t code = 0;
  std::string message;
};

// A text member that may also be null or absent (both read as empty);
// anything else makes the line no request.
bool ReadText(const json::Value& v, std::string& out) {
  if (!v.present() || v.IsNull()) return true;
  if (!v.IsString()) return false;
  out.assign(v.String());
  return true;
}

// Returns nullopt for anything but an object, so a batch array is refused as a whole. The members
// are copied into strings of their own, so the result does not depend on the parsed document.
std::optional<rpcRequest> decodeRequest(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->root().IsObject()) return std::nullopt;
  const json::Value root = doc->root();
  rpcRequest req;
  if (!ReadText(root.FindFold("jsonrpc"), req.jsonrpc)) return std::nullopt;
  if (!ReadText(root.FindFold("method"), req.method)) return std::nullopt;
  if (json::Value id = root.FindFold("id"); id.present() && !id.IsNull()) {
    // Kept as raw text so that the reply repeats the number as the client wrote it: 1.50 stays
    // 1.50.
    req.id.assign(id.RawText());
  }
  if (json::Value params = root.FindFold("params"); params.present()) {
    req.params.emplace(params.RawText());
  }
  return req;
}

// `result` or `error`, never both; `id` raw, empty meaning null.
std::string responseLine(std::string_view id, const json::Node* result, const rpcError* error) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  if (id.empty()) {
    w.Null();
  } else {
    w.Raw(id);
  }
  if (result != nullptr) {
    w.Key("result");
    w.WriteNode(*result);
  } else {
    // With no result, error must not be null, as it is read without a check.
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(error->code);
    w.Key("message");
    w.String(error->message);
    w.EndObject();
  }
  w.EndObject();
  // The id and the result were checked when they were read or encoded, so
  // the writer cannot fail here.
  (void)w.Finish();
  return out;
}

json::Node initializeResult(const std::optional<std::string>& params) {
  std::string version(kDefaultProtocolVersion);
  if (params && !params->empty()) {
    // Params that do not decode are ignored: the client still gets an answer.
    if (auto doc = json::Parse(*params); doc && doc->root().IsObject()) {
      json::Value v = doc->root().FindFold("protocolVersion");
      // The client's version is echoed as sent, untrimmed and not compared with any list; only a
      // missing, blank or non-text one falls back to the default.
      if (v.IsString() && !base::TrimSpace(v.String()).empty()) version.assign(v.String());
    }
  }
  json::Node capabilities = json::Node::Map();
  capabilities.Set("tools", json::Node::Map());
  json::Node server_info = json::Node::Map();
  server_info.Set("name", json::Node::String("strovia"));
  server_info.Set("version", json::Node::String("0.0.0-dev"));
  json::Node result = json::Node::Map();
  result.Set("protocolVersion", json::Node::String(std::move(version)));
  result.Set("capabilities", std::move(capabilities));
  result.Set("serverInfo", std::move(server_info));
  return result;
}

// Strings and schemas are moved out of the entries, not copied. The order of the Set calls does
// not show in the output, where the keys of a Map come sorted; the order of the tools does.
json::Node stdioTools() {
  json::Node tools = json::Node::Array();
  for (Tool& t : Tools()) {
    json::Node entry = json::Node::Map();
    entry.Set("name", json::Node::String(std::move(t.Name)));
    entry.Set("description", json::Node::String(std::move(t.Description)));
    entry.Set("inputSchema", std::move(t.InputSchema));
    tools.Append(std::move(entry));
  }
  json::Node result = json::Node::Map();
  result.Set("tools", std::move(tools));
  return result;
}

struct toolCallParams {
  std::string Name;
  std::map<std::string, json::Node> Arguments;
};

constexpr auto JsonFields(const toolCallParams*) {
  return std::tuple{json::Field{"name", &toolCallParams::Name},
                    json::Field{"arguments", &toolCallParams::Arguments}};
}

// Encodes the tool's result twice: indented as the text content for reading, and compact as
// structuredContent for programs. Each failure returns an error, which handleRPCRequest turns into
// the JSON-RPC error.
base::Result<json::Node> callTool(const base::Context& ctx, const Service& service,
                                  const std::optional<std::string>& params) {
  if (!params || params->empty()) return base::Fail(base::NewError("params are required"));
  toolCallParams call;
  if (base::Status st = json::Unmarshal(*params, call); !st) {
    return base::Fail(base::Wrap(st.error(), "invalid tools/call params"));
  }
  // Trimming serves this test alone; the name goes to Call unchanged, so " search_sessions" is an
  // unknown tool.
  if (base::TrimSpace(call.Name).empty()) {
    return base::Fail(base::NewError("tool name is required"));
  }
  // Starts as an empty object, so a call without arguments still hands the tool a map and not
  // null.
  json::Node arguments = json::Node::Map();
  for (auto& [key, value] : call.Arguments) arguments.Set(key, std::move(value));

  ToolResult result = TRY(service.Call(ctx, call.Name, arguments));
  auto indented = MarshalToolResult(result, true);
  if (!indented) return base::Fail(base::Wrap(indented.error(), "encode tool result"));
  auto compact = MarshalToolResult(result, false);
  if (!compact) return base::Fail(base::Wrap(compact.error(), "encode tool result"));

  json::Node text = json::Node::Map();
  text.Set("type", json::Node::String("text"));
  text.Set("text", json::Node::String(std::move(*indented)));
  json::Node content = json::Node::Array();
  content.Append(std::move(text));
  json::Node out = json::Node::Map();
  out.Set("content", std::move(content));
  // Raw puts the encoded text in as it stands and so keeps the record's member order, which a Map
  // would sort.
  out.Set("structuredContent", json::Node::Raw(std::move(*compact)));
  out.Set("isError", json::Node::Bool(false));
  return out;
}

base::Error StreamFailure(std::string_view step, std::string_view cause) {
  return base::Wrap(base::NewError(std::string(cause)), step);
}

}  // namespace

namespace internal {

RPCReply handleRPCRequest(const base::Context& ctx, const Service& service, std::string_view line) {
  std::optional<rpcRequest> req = decodeRequest(line);
  if (!req) {
    rpcError err{-32700, "parse error"};
    // No id could be taken from the line, so the reply is written with a null id even if the line
    // held one.
    return RPCReply{responseLine("", nullptr, &err), true};
  }
  // A request without an id still runs through every step below; its reply is built as well, but
  // flagged not to be written.
  const bool answer = !req->id.empty();
  auto fail = [&](int64_t code, std::string message) {
    rpcError err{code, std::move(message)};
    return RPCReply{responseLine(req->id, nullptr, &err), answer};
  };
  auto succeed = [&](const json::Node& result) {
    return RPCReply{responseLine(req->id, &result, nullptr), answer};
  };

  // A missing or null version reads as empty and is accepted.
  if (!req->jsonrpc.empty() && req->jsonrpc != "2.0") {
    return fail(-32600, "invalid JSON-RPC version");
  }
  if (base::TrimSpace(req->method).empty()) return fail(-32600, "method is required");
  if (req->method == "initialize") return succeed(initializeResult(req->params));
  if (req->method == "tools/list") return succeed(stdioTools());
  if (req->method == "tools/call") {
    // The agent waits for the answer, and every request after this one
    // waits behind it: a tool call waits for the archive's write lock a few
    // seconds at most, then fails naming who holds it.
    sqlite::LockWaitLimit limit;
    auto result = callTool(ctx, service, req->params);
    if (!result) {
      // The code is chosen after the holder has been named: kArchiveBusyCode tells the client that
      // a later try may succeed, kInvalidParamsCode covers the rest.
      const base::Error err = sqlite::NameLockHolder(result.error());
      return fail(sqlite::ArchiveBusy(err) ? kArchiveBusyCode : kInvalidParamsCode, err.message());
    }
    return succeed(*result);
  }
  // Unanswered even when it carries an id, unlike the other methods.
  if (req->method == "notifications/initialized") return RPCReply{"", false};
  return fail(-32601, "method not found");
}

}  // namespace internal

base::Status Serve(const base::Context& ctx, const Service& service, std::istream& in,
                   std::ostream& out) {
  // Bytes are taken from the buffer itself, so reaching the end does not set the state flags of
  // the stream.
  std::streambuf* input = in.rdbuf();
  if (input == nullptr) {
    return base::Fail(StreamFailure("read JSON-RPC request", "input stream has no buffer"));
  }
  std::string line;
  line.reserve(kInitialLineBuffer);
  for (bool more = true; more;) {
    line.clear();
    bool ended_by_newline = false;
    try {
      for (;;) {
        const int c = input->sbumpc();
        if (c == std::char_traits<char>::eof()) {
          // The loop ends only after this pass, so a last line without a line feed is still
          // handled.
          more = false;
          break;
        }
        if (c == '\n') {
          ended_by_newline = true;
          break;
        }
        // The line feed counts towards the limit.
        if (line.size() >= kMaxRequestLineBytes - 1) {
          // Reached when 4194303 bytes are held and the next is not a line feed. Since the rest of
          // the line is still unread, the server ends instead of taking that rest for a new
          // request.
          return base::Fail(StreamFailure(
              "read JSON-RPC request",
              fmt::format("request line longer than {} bytes", kMaxRequestLineBytes)));
        }
        line.push_back(static_cast<char>(c));
      }
    } catch (const std::exception& e) {
      return base::Fail(StreamFailure("read JSON-RPC request", e.what()));
    }
    if (ended_by_newline && !line.empty() && line.back() == '\r') line.pop_back();
    std::string_view request = base::TrimSpace(line);
    if (request.empty()) continue;

    internal::RPCReply reply = internal::handleRPCRequest(ctx, service, request);
    if (!reply.write) continue;
    reply.line.push_back('\n');
    // A stream throws only if its exception mask asks for it; otherwise a failed write shows in
    // its state, which is tested after the block.
    try {
      out.write(reply.line.data(), static_cast<std::streamsize>(reply.line.size()));
      out.flush();
    } catch (const std::exception& e) {
      return base::Fail(StreamFailure("write JSON-RPC response", e.what()));
    }
    if (!out) return base::Fail(StreamFailure("write JSON-RPC response", "output stream failed"));
  }
  return base::Ok();
}

}  // namespace strovia::mcp
