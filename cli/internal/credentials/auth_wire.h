// The JSON bodies of the cloud's auth calls: device start, device poll,
// refresh. Reading is lenient (keys without regard to case, unknown keys
// ignored, absent keys empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cli/internal/credentials/credentials.h"
#include "core/base/json/record.h"

namespace strovia::credentials {

inline constexpr std::string_view kDeviceStartPath = "/v1/auth/device/start";
inline constexpr std::string_view kDevicePollPath = "/v1/auth/device/poll";
inline constexpr std::string_view kRefreshPath = "/v1/auth/refresh";
inline constexpr std::string_view kLogoutPath = "/v1/auth/logout";

struct deviceLoginStartRequest {
  std::string clientName;
  std::string machineId;
  std::string machineLabel;
};
constexpr auto JsonFields(const deviceLoginStartRequest*) {
  return std::tuple{json::Field{"clientName", &deviceLoginStartRequest::clientName},
                    json::Field{"machineId", &deviceLoginStartRequest::machineId},
                    json::Field{"machineLabel", &deviceLoginStartRequest::machineLabel}};
}

struct deviceLoginStartResponse {
  std::string deviceCode;  // a secret until approval: never printed
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;  // read, not used
  int64_t expiresInSeconds = 0;
  int64_t intervalSeconds = 0;
};
constexpr auto JsonFields(const deviceLoginStartResponse*) {
  using R = deviceLoginStartResponse;
  return std::tuple{json::Field{"deviceCode", &R::deviceCode},
                    json::Field{"userCode", &R::userCode},
                    json::Field{"verificationUri", &R::verificationUri},
                    json::Field{"verificationUriComplete", &R::verificationUriComplete},
                    json::Field{"expiresInSeconds", &R::expiresInSeconds},
                    json::Field{"intervalSeconds", &R::intervalSeconds}};
}

struct deviceLoginPollRequest {
  std::string deviceCode;
};
constexpr auto JsonFields(const deviceLoginPollRequest*) {
  return std::tuple{json::Field{"deviceCode", &deviceLoginPollRequest::deviceCode}};
}

// The reply of the device poll and of the refresh.
struct deviceLoginPollResponse {
  std::string status;  // "pending", "slow_down", "expired", "approved"
  std::string token;
  std::string refreshToken;
  int64_t expiresInSeconds = 0;
  // Absent or null: no principal was sent.
  std::optional<credentials::Principal> principal;
};
constexpr auto JsonFields(const deviceLoginPollResponse*) {
  using R = deviceLoginPollResponse;
  return std::tuple{json::Field{"status", &R::status}, json::Field{"token", &R::token},
                    json::Field{"refreshToken", &R::refreshToken},
                    json::Field{"expiresInSeconds", &R::expiresInSeconds},
                    json::Field{"principal", &R::principal}};
}

struct refreshRequest {
  std::string refreshToken;
};
constexpr auto JsonFields(const refreshRequest*) {
  return std::tuple{json::Field{"refreshToken", &refreshRequest::refreshToken}};
}

}  // namespace strovia::credentials
