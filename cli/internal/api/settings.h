// The settings routes: this machine's identity (its id and the label the
// user may change) and the capture sources, read-only. GET /api/settings and
// GET /api/settings/sources create machine.json when it is missing; the
// rename rewrites it. Nothing else is written.
#pragma once

#include <string>
#include <tuple>

#include "cli/internal/api/source_settings.h"
#include "cli/internal/apiserve/http.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"

namespace strovia::api {

struct Server;

struct deviceSettingsDTO {
  std::string id;
  std::string name;
};
constexpr auto JsonFields(const deviceSettingsDTO*) {
  return std::tuple{json::Field{"id", &deviceSettingsDTO::id},
                    json::Field{"name", &deviceSettingsDTO::name}};
}

struct settingsResponse {
  deviceSettingsDTO device;
  sourceSettingsDTO sources;
};
constexpr auto JsonFields(const settingsResponse*) {
  return std::tuple{json::Field{"device", &settingsResponse::device},
                    json::Field{"sources", &settingsResponse::sources}};
}

struct renameDeviceRequest {
  std::string name;
};
constexpr auto JsonFields(const renameDeviceRequest*) {
  return std::tuple{json::Field{"name", &renameDeviceRequest::name}};
}

// The source settings, then the identity (created when missing; "load machine
// identity: ..."). "store is required" without a store.
base::Result<settingsResponse> settingsSnapshot(const Server& s);

// GET /api/settings: 200 settingsResponse, 500 with the failure's text.
void handleSettings(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// GET /api/settings/sources: the same snapshot, only its sources.
void handleSettingsSources(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);
// POST /api/settings/device {"name": ...}: 400 "invalid device name request"
// (bad body), "device name is required", "device name must be 120 characters
// or fewer" (bytes of the trimmed name); 500 when the rename fails.
void handleRenameDevice(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
