// The machines of an account: list, rename, revoke. A machine is registered
// when a login from it is approved, when a token is issued for it, or at its
// first heartbeat. A revoked machine stays listed with its revocation time;
// its logins are refused from then on ("machine_revoked").
#include <string>
#include <tuple>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

struct MachineWire {
  std::string MachineID{}, Label{}, Status{};
  base::Time RegisteredAt{};
  std::optional<base::Time> LastSeenAt{}, RevokedAt{};
};
// The unnamed pointer only selects the overload by type and is never read. The two optional times
// are left out of the JSON when empty, so an active machine has no "revokedAt".
constexpr auto JsonFields(const MachineWire*) {
  using R = MachineWire;
  return std::tuple{json::Field{"machineId", &R::MachineID},
                    json::Field{"label", &R::Label},
                    json::Field{"status", &R::Status},
                    json::Field{"registeredAt", &R::RegisteredAt},
                    json::Field{"lastSeenAt", &R::LastSeenAt, json::kOmitEmpty},
                    json::Field{"revokedAt", &R::RevokedAt, json::kOmitEmpty}};
}

struct MachineList {
  std::vector<MachineWire> Machines{};
};
constexpr auto JsonFields(const MachineList*) {
  return std::tuple{json::Field{"machines", &MachineList::Machines}};
}

struct RenameRequest {
  std::string Label{};
};
constexpr auto JsonFields(const RenameRequest*) {
  return std::tuple{json::Field{"label", &RenameRequest::Label}};
}

MachineWire WireOf(const MachineRecord& m) {
  MachineView v = ViewOf(m);
  return MachineWire{.MachineID = v.ID,
                     .Label = v.Label,
                     .Status = v.Status,
                     .RegisteredAt = v.RegisteredAt,
                     .LastSeenAt = v.LastSeenAt,
                     .RevokedAt = v.RevokedAt};
}

void List(Call& call) {
  MachineList list;
  // Indexing adds an empty entry for an account without machines, so such an account gets 200 with
  // an empty list, not an error.
  for (const auto& [id, m] : call.state.machines[call.caller.account])
    list.Machines.push_back(WireOf(m));
  ReplyJSON(call.reply, 200, list);
}

void Rename(Call& call) {
  RenameRequest req;
  if (!DecodeBody(call, req)) return;
  // The machine is looked up before the label is checked: an unknown id with a blank label answers
  // 404, not 422.
  MachineRecord* m = FindMachine(call.state, call.caller.account, call.req.params[0]);
  if (m == nullptr) return ReplyError(call.reply, 404, "not_found", "machine not found");
  // Surrounding space is dropped before the check, so " vm2 " is stored as "vm2", while a label of
  // spaces alone is refused and the old one stays. Revoked machines can be renamed too.
  std::string label(base::TrimSpace(req.Label));
  if (label.empty()) return ReplyError(call.reply, 422, "invalid_label", "label is required");
  m->Label = label;
  ReplyJSON(call.reply, 200, WireOf(*m));
}

void Revoke(Call& call) {
  MachineRecord* m = FindMachine(call.state, call.caller.account, call.req.params[0]);
  if (m == nullptr) return ReplyError(call.reply, 404, "not_found", "machine not found");
  // Only the first revocation sets the time. Revoking at 10:00 and again at 11:00 answers 200 both
  // times and keeps 10:00.
  if (!m->RevokedAt) m->RevokedAt = call.now;
  ReplyJSON(call.reply, 200, WireOf(*m));
}

}  // namespace

// Searches within one account, so another account's machine id is simply not found. It uses find
// and not indexing, so a lookup never creates an entry. The pointer refers to the stored record,
// and callers change it in place.
MachineRecord* FindMachine(State& state, std::string_view account, std::string_view machine_id) {
  auto acct = state.machines.find(std::string(account));
  if (acct == state.machines.end()) return nullptr;
  auto it = acct->second.find(std::string(machine_id));
  return it == acct->second.end() ? nullptr : &it->second;
}

// Returns a known machine exactly as it is, ignoring the given label and time. A later login
// therefore neither undoes a rename nor lifts a revocation.
MachineRecord& RegisterMachine(State& state, std::string_view account, std::string_view machine_id,
                               std::string_view label, base::Time now) {
  auto& machines = state.machines[std::string(account)];
  auto it = machines.find(std::string(machine_id));
  if (it != machines.end()) return it->second;
  return machines[std::string(machine_id)] = MachineRecord{
             .ID = std::string(machine_id), .Label = std::string(label), .RegisteredAt = now};
}

// Status is worked out from the record on each call, so it cannot disagree with the revocation.
MachineView ViewOf(const MachineRecord& m) {
  return MachineView{.ID = m.ID,
                     .Label = m.Label,
                     .Status = m.revoked() ? "revoked" : "active",
                     .RegisteredAt = m.RegisteredAt,
                     .LastSeenAt = m.LastSeenAt,
                     .RevokedAt = m.RevokedAt};
}

// The {} segment reaches the handlers as params[0], and they take the account from the caller, so
// these routes need bearer authentication.
void AddMachineRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/v1/machines", endpoints::kMachinesList, Auth::kBearer, List});
  routes.push_back({"PATCH", "/v1/machines/{}", endpoints::kMachinesRename, Auth::kBearer, Rename});
  routes.push_back(
      {"POST", "/v1/machines/{}/revoke", endpoints::kMachinesRevoke, Auth::kBearer, Revoke});
}

}  // namespace strovia::fakes::internal
