/*
 * Answers the local machine directory request. A POST first stores the posted names; then, for
 * either method, this machine's own name is stored if its identity loads. The list is read last,
 * so the answer reflects what the same request has just written. The first failure writes an error
 * reply and ends the handling.
 */
#include "cli/internal/api/local_machines.h"

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"
#include "core/machine/identity.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"

namespace strovia::api {

using apiserve::decodeJSONBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;

using apiserve::writeJSON;

void handleLocalMachines(const Server& s, Request& r, ResponseWriter& w) {
  sqlite::Store* store = requireStore(s, w);
  if (store == nullptr) return;
  if (r.method == "POST") {
    localMachinesRequest req;
    // Checked before anything is stored: 1000 entries are accepted, while 1001 are refused as a
    // whole.
    if (!decodeJSONBody(r, req) || req.machines.size() > kMaxPostedMachines) {
      writeError(w, 400, "invalid machine directory");
      return;
    }
    if (!sqlite::RememberMachineLabels(*store, req.machines)) {
      writeError(w, 500, "could not persist machine names");
      return;
    }
  }
  localMachineDirectory out;
  // Loaded without creating: a fresh data directory keeps no machine.json
  // just because the application asked for the directory.
  if (auto identity = machine::Load(machine::Path(s.dataDir())); identity) {
    sqlite::LocalMachine self;
    self.ID = identity->ID;
    self.Label = identity->Label;
    if (!sqlite::RememberMachineLabels(*store, {self})) {
      writeError(w, 500, "could not persist machine name");
      return;
    }
    out.currentMachineId = identity->ID;
  }
  auto machines = sqlite::LocalMachines(*store);
  if (!machines) {
    writeError(w, 500, "could not read local machines");
    return;
  }
  out.machines = std::move(*machines);
  writeJSON(w, 200, out);
}

}  // namespace strovia::api
