#include "cli/internal/credentials/account_call.h"

#include <fmt/format.h>

#include <tuple>

#include "core/base/http/url.h"
#include "core/base/json/record.h"
#include "core/base/text.h"

namespace strovia::credentials {

const base::Error ErrInsecureEndpoint = base::NewSentinel("insecure Cloud endpoint");
const base::Error ErrMachineRevoked = base::NewSentinel("machine revoked");

namespace {

// Both kinds of call trim the endpoint, allow plain http to any 127.0.0.0/8
// address, read at most kMaxCloudReplyBytes of a reply and take
// kCloudCallTimeout unless the caller's client says otherwise.

base::Error FaultError(const cloudcall::Fault& f) {
  if (f.Kind != cloudcall::Failure::kEndpointInsecure) return f.Cause;
  auto u = http::ParseURL(f.Endpoint);
  std::string shown = u ? fmt::format(" http://{}", u->Host) : "";
  return base::JoinMessage(
      fmt::format("insecure Cloud endpoint{}: https is required except for loopback hosts", shown),
      ErrInsecureEndpoint, f.Cause);
}

// The error body of the machines endpoints.
struct MachineErrorBody {
  std::string message;
};
constexpr auto JsonFields(const MachineErrorBody*) {
  return std::tuple{json::Field{"message", &MachineErrorBody::message}};
}

// The cloud's error body: a machine-readable code, in "code" or, from older
// servers, "error".
struct CloudErrorBody {
  std::string code;
  std::string error;
};
constexpr auto JsonFields(const CloudErrorBody*) {
  return std::tuple{json::Field{"code", &CloudErrorBody::code},
                    json::Field{"error", &CloudErrorBody::error}};
}

bool machineRevoked(std::string_view body) {
  CloudErrorBody parsed;
  if (!json::Unmarshal(body, parsed)) return false;
  return (parsed.code.empty() ? parsed.error : parsed.code) == "machine_revoked";
}

}  // namespace

std::string TrimEndpoint(std::string_view endpoint) {
  std::string_view s = base::TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

const cloudcall::Policy& loginCallPolicy() {
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kAccount,
      .TrimEndpoint = true,
      .Token = cloudcall::TokenRule::kNone,
      .MaxReplyBytes = kMaxCloudReplyBytes,
      .DefaultTimeout = kCloudCallTimeout,
      .Status = [](const cloudcall::Call& call, const http::Response& r) -> base::Status {
        if (r.status == 200) return base::Ok();
        std::string message = fmt::format("{} returned status {}", call.Path, r.status);
        // The status alone cannot tell the user what to do; the login
        // command can, when it knows the machine was revoked.
        if (machineRevoked(r.body))
          return base::Fail(base::WrapMessage(std::move(message), ErrMachineRevoked));
        return base::Fail(base::NewError(std::move(message)));
      },
      .Error = FaultError,
  };
  return policy;
}

const cloudcall::Policy& sessionCallPolicy() {
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kAccount,
      .TrimEndpoint = true,
      .Token = cloudcall::TokenRule::kWhenSet,
      .Accept = true,
      .ContentTypeAlways = true,
      .MaxReplyBytes = kMaxCloudReplyBytes,
      .DefaultTimeout = kCloudCallTimeout,
      .Error = FaultError,
  };
  return policy;
}

const cloudcall::Policy& machineCallPolicy() {
  static const cloudcall::Policy policy{
      .Endpoint = cloudcall::EndpointRule::kAccount,
      .TrimEndpoint = true,
      .Token = cloudcall::TokenRule::kWhenSet,
      .MaxReplyBytes = kMaxCloudReplyBytes,
      .DefaultTimeout = kCloudCallTimeout,
      .Status = [](const cloudcall::Call& call, const http::Response& r) -> base::Status {
        if (r.status >= 200 && r.status <= 299) return base::Ok();
        MachineErrorBody body;
        if (json::Unmarshal(r.body, body) && !body.message.empty())
          return base::Fail(
              base::Errorf("{} returned status {}: {}", call.Path, r.status, body.message));
        return base::Fail(base::Errorf("{} returned status {}", call.Path, r.status));
      },
      .Error = FaultError,
  };
  return policy;
}

}  // namespace strovia::credentials
