// The stand-in's inside: how one routed call reaches its handler, and the
// helpers the endpoint families share. Each family (auth.cpp, machines.cpp,
// heartbeat.cpp, artifacts.cpp, storage.cpp, restores.cpp, records.cpp,
// shares.cpp, setup_backups.cpp) adds its routes to the table; the server
// (cloud_standin.cpp) logs the request, applies a waiting fault, checks the
// bearer token where a route asks for it, and runs the handler under the
// state's lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/state.h"

namespace strovia::fakes::internal {

struct Request {
  std::string method{}, path{}, query{};              // path and query raw
  std::vector<std::string> params{};                  // the "{}" segments of the route, decoded
  std::map<std::string, std::string> query_params{};  // decoded; the first of repeated keys
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // The first value of a header (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Query(std::string_view key) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Who called, once a bearer token checked out.
struct Caller {
  std::string account{}, session{}, machine{};  // machine empty for a token bound to none
};

struct Call {
  State& state;
  const Options& options;
  const Request& req;
  Reply& reply;
  base::Time now{};
  const std::string& base_url;
  bool expire_operations = false;  // a kExpire fault is in force
  // A kRangeElsewhere or kRangeOfNewer fault is in force (ServeRanged).
  bool range_elsewhere = false;
  bool range_of_newer = false;
  Caller caller{};
};

enum class Auth { kNone, kBearer };

struct Route {
  std::string_view method{};
  std::string_view pattern{};  // "/v1/machines/{}/revoke": "{}" matches one segment
  std::string_view endpoint{};
  Auth auth{};
  void (*handler)(Call&);
};

void AddAuthRoutes(std::vector<Route>& routes);
void AddMachineRoutes(std::vector<Route>& routes);
void AddHeartbeatRoutes(std::vector<Route>& routes);
void AddArtifactRoutes(std::vector<Route>& routes);
void AddStorageRoutes(std::vector<Route>& routes);
void AddRestoreRoutes(std::vector<Route>& routes);
void AddRecordRoutes(std::vector<Route>& routes);
void AddShareRoutes(std::vector<Route>& routes);
void AddSetupBackupRoutes(std::vector<Route>& routes);

// The bearer check of Auth::kBearer routes (auth.cpp): fills call.caller, or
// answers 401 ("auth_required", or "machine_revoked" for a credential of a
// revoked machine) and returns false.
bool Authenticate(Call& call);

// ---- replies ----

template <typename T>
void ReplyJSON(Reply& reply, int status, const T& value) {
  reply.status = status;
  auto text = json::Marshal(value);
  reply.body = text ? std::move(*text) : std::string("{}");
}
void ReplyNoContent(Reply& reply);
// The one error body (wire::ErrorBody); an empty code leaves code and error out.
void ReplyError(Reply& reply, int status, std::string_view code, std::string_view message,
                bool retryable = false);

// Decodes the request body into `out`; on failure answers 400
// "invalid_request" and returns false.
template <typename T>
bool DecodeBody(Call& call, T& out) {
  if (auto st = json::Unmarshal(call.req.body, out); !st) {
    ReplyError(call.reply, 400, "invalid_request", "request body is not the expected JSON");
    return false;
  }
  return true;
}

// ---- ids, secrets, hashes ----

// `prefix` followed by 32 random hex digits.
std::string NewSecret(std::string_view prefix);
// `prefix` followed by a number unique within the stand-in.
std::string NextID(State& state, std::string_view prefix);
std::string Sha256Hex(std::string_view bytes);

// A member of a record kept as sent, as text (a string's value, a number's
// literal); empty when the record is no object or lacks it.
std::string TextOf(const json::Node& record, std::string_view key);

// ---- machines (machines.cpp) ----

MachineRecord* FindMachine(State& state, std::string_view account, std::string_view machine_id);
// The machine, registered now with `label` when the account does not know it.
MachineRecord& RegisterMachine(State& state, std::string_view account, std::string_view machine_id,
                               std::string_view label, base::Time now);
MachineView ViewOf(const MachineRecord& m);

// ---- signed URLs (storage.cpp) ----

// `first` and `last` of a Range header "bytes=first-" or "bytes=first-last"
// over an object of `size` bytes; false when the header is not one of those.
bool ParseRange(std::string_view header, int64_t size, int64_t& first, int64_t& last);

// Records the grant under a new signature and returns its URL: the base URL,
// the grant's path, and the signature and expiry in the query.
std::string SignURL(Call& call, Grant grant);

// ---- artifacts (artifacts.cpp) ----

// Whether the artifact's bytes are in the cloud for good: it was verified.
bool Restorable(const StoredArtifact& a);

}  // namespace strovia::fakes::internal
