// GET and POST /api/local-machines: the archive's directory of machine
// names, so that sessions captured elsewhere show a readable name. POST
// stores the names the desktop application knows; both methods record this
// machine's own name from machine.json (never creating that file) and answer
// {"currentMachineId": ..., "machines": [...]}.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "cli/internal/apiserve/http.h"
#include "core/base/json/record.h"
#include "core/store/sqlite/archive_state.h"

namespace strovia::api {

struct Server;

// More entries than this in one POST are refused.
inline constexpr size_t kMaxPostedMachines = 1000;

struct localMachineDirectory {
  std::string currentMachineId;  // "" when machine.json does not load
  std::vector<sqlite::LocalMachine> machines;
};
constexpr auto JsonFields(const localMachineDirectory*) {
  return std::tuple{json::Field{"currentMachineId", &localMachineDirectory::currentMachineId},
                    json::Field{"machines", &localMachineDirectory::machines}};
}

struct localMachinesRequest {
  std::vector<sqlite::LocalMachine> machines;
};
constexpr auto JsonFields(const localMachinesRequest*) {
  return std::tuple{json::Field{"machines", &localMachinesRequest::machines}};
}

// 500 "store is required"; POST: 400 "invalid machine directory" (bad body or
// more than 1000 entries), 500 "could not persist machine names"; then 500
// "could not persist machine name" or "could not read local machines".
void handleLocalMachines(const Server& s, apiserve::Request& r, apiserve::ResponseWriter& w);

}  // namespace strovia::api
