// The daemon's heartbeat: kept as sent, with the machine's last contact.
// The body must name its machine; a token bound to one machine cannot speak
// for another, and a revoked machine is refused like its logins are.
#include <string>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

void Heartbeat(Call& call) {
  json::Node body;
  if (!DecodeBody(call, body)) return;
  const json::Node* id = body.kind() == json::Kind::kObject ? body.Find("machineId") : nullptr;
  std::string machine_id = id ? std::string(base::TrimSpace(id->text())) : "";
  if (machine_id.empty())
    return ReplyError(call.reply, 422, "invalid_request", "machineId is required");
  if (!call.caller.machine.empty() && call.caller.machine != machine_id)
    return ReplyError(call.reply, 403, "machine_mismatch", "this login belongs to another machine");

  std::string label = machine_id;
  if (const json::Node* l = body.Find("machineLabel"); l && !l->text().empty()) label = l->text();
  MachineRecord& m = RegisterMachine(call.state, call.caller.account, machine_id, label, call.now);
  if (m.revoked())
    return ReplyError(call.reply, 401, "machine_revoked", "this machine was revoked");
  m.LastSeenAt = call.now;
  call.state.heartbeats.push_back(HeartbeatView{.Account = call.caller.account,
                                                .MachineID = machine_id,
                                                .ReceivedAt = call.now,
                                                .Body = std::move(body)});
  ReplyNoContent(call.reply);
}

}  // namespace

void AddHeartbeatRoutes(std::vector<Route>& routes) {
  routes.push_back(
      {"POST", "/v1/agents/heartbeat", endpoints::kHeartbeat, Auth::kBearer, Heartbeat});
}

}  // namespace strovia::fakes::internal
