/*
 * Answers the settings routes from one snapshot that joins the source settings with the machine
 * identity kept in the data directory. Both GET handlers build the whole snapshot, so a failure in
 * either half gives a 500 on both routes, even where the reply carries just the sources. The
 * rename checks the name before it touches the identity.
 */
#include "cli/internal/api/settings.h"

#include <fmt/format.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/text.h"
#include "core/machine/identity.h"

namespace strovia::api {

using apiserve::decodeJSONBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;

using apiserve::writeJSON;

base::Result<settingsResponse> settingsSnapshot(const Server& s) {
  if (s.Store == nullptr) return base::Fail(base::NewError("store is required"));
  const std::string data_dir = s.dataDir();
  settingsResponse out;
  // The sources come first: a failure returns from here, before LoadOrCreate can write an identity
  // for a request that fails anyway.
  out.sources = TRY(sourceSettings(*s.Store, data_dir));
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) return base::Fail(base::Wrap(identity.error(), "load machine identity"));
  out.device = deviceSettingsDTO{identity->ID, identity->Label};
  return out;
}

void handleSettings(const Server& s, Request&, ResponseWriter& w) {
  auto snapshot = settingsSnapshot(s);
  if (!snapshot) {
    writeError(w, 500, snapshot.error().message());
    return;
  }
  writeJSON(w, 200, *snapshot);
}

void handleSettingsSources(const Server& s, Request&, ResponseWriter& w) {
  auto snapshot = settingsSnapshot(s);
  if (!snapshot) {
    writeError(w, 500, snapshot.error().message());
    return;
  }
  writeJSON(w, 200, snapshot->sources);
}

void handleRenameDevice(const Server& s, Request& r, ResponseWriter& w) {
  renameDeviceRequest req;
  if (!decodeJSONBody(r, req)) {
    writeError(w, 400, "invalid device name request");
    return;
  }
  const std::string name(base::TrimSpace(req.name));
  if (name.empty()) {
    writeError(w, 400, "device name is required");
    return;
  }
  // The limit counts bytes after trimming: 120 letters with blanks around them pass, while 50
  // characters of three bytes (150 bytes) do not.
  if (name.size() > machine::kMaxLabelBytes) {
    writeError(w, 400,
               fmt::format("device name must be {} characters or fewer", machine::kMaxLabelBytes));
    return;
  }
  auto identity = machine::Rename(s.dataDir(), name);
  if (!identity) {
    writeError(w, 500, identity.error().message());
    return;
  }
  writeJSON(w, 200, deviceSettingsDTO{identity->ID, identity->Label});
}

}  // namespace strovia::api
