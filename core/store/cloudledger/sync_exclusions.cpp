// Sessions kept out of cloud sync: the "local_only" sync policy.
#include "core/store/cloudledger/sync_exclusions.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/text.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

namespace {

constexpr char kListExcluded[] =
    "SELECT session_id FROM session_sync_policies WHERE policy = 'local_only' "
    "ORDER BY session_id ASC";
constexpr char kListSessionIDs[] = "SELECT id FROM sessions";
// Rows with any other policy survive this delete.
constexpr char kClearExcluded[] = "DELETE FROM session_sync_policies WHERE policy = 'local_only'";
// The conflict clause covers a session that still has a row with another policy: it is switched to
// local_only instead of failing on the key.
constexpr char kInsertExcluded[] =
    "INSERT INTO session_sync_policies(session_id, policy, updated_at) "
    "VALUES(?, 'local_only', ?) "
    "ON CONFLICT(session_id) DO UPDATE SET policy = excluded.policy, "
    "updated_at = excluded.updated_at";

}  // namespace

base::Result<std::set<std::string>> ListSyncExcludedSessionIDs(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListExcluded, "list sync-excluded sessions"));
  std::set<std::string> out;
  // The flag only picks the error text: a failure before any row was read is reported as listing,
  // a later one as iterating.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(
          row.error(), first ? "list sync-excluded sessions" : "iterate sync-excluded sessions"));
    }
    if (!*row) return out;
    out.emplace(st->ColumnText(0));
  }
}

base::Status ReplaceSyncExcludedSessions(Store& store,
                                         const std::vector<std::string>& session_ids) {
  std::vector<std::string> ids;
  for (const std::string& raw : session_ids) {
    std::string_view id = base::TrimSpace(raw);
    if (!id.empty()) ids.emplace_back(id);
  }
  // std::unique drops only adjacent repeats, so the sort must come first. For example b, " b ",
  // blank, a becomes a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // Ids are checked before anything is written, so an unknown one leaves the old set in place. An
  // empty list skips the check and goes on to clear the set. The lease ends with this block,
  // before the write starts.
  if (!ids.empty()) {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    std::unordered_set<std::string> known;
    auto st = TRY(lease->Prepare(kListSessionIDs, "list sessions for sync policy"));
    for (bool first = true;; first = false) {
      auto row = st->Step();
      if (!row) {
        return base::Fail(base::Wrap(row.error(), first ? "list sessions for sync policy"
                                                        : "iterate sessions for sync policy"));
      }
      if (!*row) break;
      known.emplace(st->ColumnText(0));
    }
    // The ids are sorted, so the error names the first missing one in that order: for c, zz, nope
    // it is nope if only c exists.
    for (const std::string& id : ids) {
      if (!known.contains(id)) return base::Fail(internal::NotFound("session " + base::Quote(id)));
    }
  }

  // The clear must precede the inserts, since it would otherwise delete the new rows too.
  return CommitWrite(store, "sync session policy", [&](Tx& tx) -> base::Status {
    internal::Conn& conn = internal::StoreAccess::conn(tx);
    auto clear = TRY(conn.Prepare(kClearExcluded, "clear sync session policies"));
    TRY(internal::RunStep(clear, "clear sync session policies"));
    // Read once, so all rows of one replacement carry the same time.
    const std::string now = internal::EncodeTime(internal::StoreAccess::clock(store).Now());
    auto insert = TRY(conn.Prepare(kInsertExcluded));
    for (const std::string& id : ids) {
      // One prepared statement serves all ids, and SQLite refuses new bindings on a statement that
      // has run and not been reset.
      insert->Reset();
      insert->BindTextRef(1, id).BindTextRef(2, now);
      base::Status st = insert->Run();
      if (!st) return base::Fail(base::Wrapf(st.error(), "save sync session policy {}", id));
    }
    insert->Reset();
    return base::Ok();
  });
}

}  // namespace strovia::sqlite
