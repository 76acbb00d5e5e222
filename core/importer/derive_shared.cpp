// Sessions that several source files hold, derived again from the files
// that are there where the archive may no longer hold their union.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer {

std::string SourceFileIdentity(std::string_view path) { return internal::SourceFileIdentity(path); }

namespace {

using internal::ImportPlan;

// The session `id` read afresh from `first`, one of its files, and the
// others with it; `left`: the one file left of a session one of whose
// files now holds another, which must still hold the session to be read as
// it (else the session's mark is cleared and its rows stay).
base::Status DeriveOne(const base::Context& ctx, sqlite::Store& store, const std::string& id,
                       const sqlite::SessionCopy& first, const agents::Agent& agent, bool left) {
  auto stored = TRY(sqlite::IfFound(sqlite::GetSession(store, id)));
  if (!stored) return base::Ok();
  ImportOptions options;
  options.SourceType = first.SourceType;
  options.Path = first.SourcePath;
  options.MachineID = stored->MachineID.empty() ? "machine_unconfigured" : stored->MachineID;
  options.AccountHint = stored->AccountHint;
  const std::string version = ParserVersionForPath(agent.Word, options.Path);
  bool holds_other = false;
  internal::TranscriptUnit unit(ctx, agent, version, options);
  unit.write().Planned([&](sqlite::Reader read) -> base::Result<ImportPlan> {
    ImportPlan plan = internal::FullParsePlan();
    plan.Seen = TRY(sqlite::IfFound(sqlite::GetImportState(read, agent.Word, options.Path)));
    if (left) return plan;
    plan.TrackedSession = TRY(sqlite::IfFound(sqlite::GetSession(read, id)));
    return plan;
  });
  if (left) {
    // Read once here: a file that holds another session now is not read
    // as this one.
    ImportPlan plan = internal::FullParsePlan();
    plan.Seen = TRY(sqlite::IfFound(sqlite::GetImportState(store, agent.Word, options.Path)));
    auto p = TRY(internal::PrepareTranscript(options, agent, version, plan));
    holds_other = p.Parsed.Session.ID != id;
    if (!holds_other) unit.write().Given(std::move(p));
  }
  if (holds_other) return sqlite::ClearCopiesStale(store, id);
  return sqlite::Commit(store, unit);
}

}  // namespace

int64_t DeriveSharedSessions(const base::Context& ctx, sqlite::Store* store,
                             const DeriveFailed& failed) {
  using namespace internal;
  if (store == nullptr) return 0;
  auto listed = sqlite::ListSharedSessionCopies(*store);
  if (!listed) {
    failed({}, listed.error());
    return 0;
  }
  auto stale = sqlite::ListCopiesStaleSessions(*store);
  if (!stale) {
    failed({}, stale.error());
    return 0;
  }
  std::map<std::string, std::vector<sqlite::SessionCopy>> shared;
  for (sqlite::SessionCopy& c : *listed) shared[c.SessionID].push_back(std::move(c));
  auto gone = [](const sqlite::SessionCopy& c) {
    if (c.Watermark == kCopyGone) return false;  // its going was taken in
    auto info = base::Stat(c.SourcePath);
    return !info && base::Is(info.error(), base::ErrNotExist);
  };
  std::set<std::string> due;
  // A session one of whose files now holds another is derived again from
  // the files it has left, however few.
  std::set<std::string> left;
  for (const std::string& id : *stale) {
    if (shared.contains(id)) {
      due.insert(id);
      continue;
    }
    auto states = sqlite::ListImportStatesOfSession(*store, id);
    if (states && !states->empty()) {
      for (const sqlite::ImportState& s : *states) {
        shared[id].push_back({id, s.SourceType, s.SourcePath, s.Watermark});
      }
      due.insert(id);
      left.insert(id);
    } else if (auto st = sqlite::ClearCopiesStale(*store, id); !st) {
      failed({id, "", "", ""}, st.error());
    }
  }
  for (const auto& [id, copies] : shared) {
    if (std::any_of(copies.begin(), copies.end(), gone)) due.insert(id);
  }
  // A session whose rows are not the union its copies' states describe (an
  // older release wrote them, or another writer since) is derived again.
  for (const auto& [id, copies] : shared) {
    if (due.contains(id) || ctx.Done()) continue;
    auto holds = [&]() -> base::Result<bool> {
      auto stored = TRY(sqlite::IfFound(sqlite::GetSession(*store, id)));
      if (!stored) return true;
      return UnionHolds(*store, id, TRY(sqlite::ListImportStatesOfSession(*store, id)), *stored);
    }();
    if (!holds) {
      failed({id, "", "", ""}, holds.error());
      continue;
    }
    if (!*holds) due.insert(id);
  }

  int64_t derived = 0;
  for (const std::string& id : due) {
    if (ctx.Done()) break;
    // The first file of the session that is there reads it afresh, and the
    // others with it.
    const sqlite::SessionCopy* first = nullptr;
    const agents::Agent* agent = nullptr;
    for (const sqlite::SessionCopy& c : shared[id]) {
      agent = agents::Find(c.SourceType);
      if (agent != nullptr && TakesFileRoute(*agent) && base::Stat(c.SourcePath)) {
        first = &c;
        break;
      }
    }
    if (first == nullptr) {
      // No file left to read: the rows stay as they are.
      if (auto st = sqlite::ClearCopiesStale(*store, id); !st) failed({id, "", "", ""}, st.error());
      continue;
    }
    if (auto st = DeriveOne(ctx, *store, id, *first, *agent, left.contains(id)); !st) {
      failed(*first, st.error());
      continue;
    }
    ++derived;
  }
  return derived;
}

}  // namespace strovia::importer
