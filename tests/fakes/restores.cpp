// Restore manifests, built from what the account holds when one is asked
// for:
// - every verified artifact within the scope is "source_backed", with a
//   signed download of its bytes;
// - every record-sync session within the scope that no such artifact covers
//   is "normalized_only";
// - every session the caller offered for backfill that the cloud holds in
//   neither form is "backfill_available";
// - every session the scope names that is none of these is "unavailable".
// A scope's id lists and activity window filter (each list that is given
// must name the item); "whole" with no filter takes everything. The same
// idempotency key answers the same manifest again.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

struct ManifestRequest {
  wire::Scope Scope{};
  std::vector<std::string> BackfillAvailableSessionIDs{};
};
// The pointer is unnamed and never read; its type alone selects this overload for ManifestRequest.
constexpr auto JsonFields(const ManifestRequest*) {
  return std::tuple{
      json::Field{"scope", &ManifestRequest::Scope},
      json::Field{"backfillAvailableSessionIds", &ManifestRequest::BackfillAvailableSessionIDs}};
}

// An empty list means no filter and lets every id through; a list with entries must hold the id
// exactly, case included.
bool Listed(const std::vector<std::string>& list, std::string_view id) {
  return list.empty() || std::find(list.begin(), list.end(), id) != list.end();
}

// Whether an activity time lies within the scope's window; an unparsable
// bound was refused before.
bool InWindow(const wire::Scope& scope, base::Time t) {
  // Both bounds are inclusive: a time equal to ActivityFrom is not before it, and one equal to
  // ActivityTo is not after it. An empty bound leaves that side open.
  if (!scope.ActivityFrom.empty()) {
    auto from = base::ParseRFC3339(scope.ActivityFrom);
    if (from && t.Before(*from)) return false;
  }
  if (!scope.ActivityTo.empty()) {
    auto to = base::ParseRFC3339(scope.ActivityTo);
    if (to && t.After(*to)) return false;
  }
  return true;
}

// A missing or unparsable time becomes a default base::Time, so a record without a usable
// "updatedAt" is still compared with the window instead of skipping the test.
base::Time TimeOf(const json::Node& record, std::string_view key) {
  auto t = base::ParseRFC3339(TextOf(record, key));
  return t ? *t : base::Time();
}

// The kind is checked before Find, so a record that is no object gives 0, as do a missing member
// and a value that is no integer.
int64_t IntOf(const json::Node& record, std::string_view key) {
  const json::Node* n = record.kind() == json::Kind::kObject ? record.Find(key) : nullptr;
  return n ? n->AsInt64().value_or(0) : 0;
}

// Signs a new grant on each call, which is how Refresh hands out a fresh URL for an artifact
// already listed in a manifest.
wire::DownloadOperation DownloadFor(Call& call, const StoredArtifact& a) {
  // Under the expiry fault the operation is dated one second before now, so it has already run out
  // when the client receives it.
  base::Time expires = call.expire_operations ? call.now.Add(-base::kSecond)
                                              : call.now.Add(call.options.signed_url_lifetime);
  // The grant and the returned operation carry the same length and expiry. Both read them from the
  // artifact and from `expires`, since the grant itself is moved away into SignURL.
  Grant grant{.kind = Grant::Kind::kArtifactObject,
              .Path = "/storage/artifacts/" + a.ID,
              .Target = a.ID,
              .ContentLength = a.Manifest.ByteLength,
              .ExpiresAt = expires};
  return wire::DownloadOperation{.URL = SignURL(call, std::move(grant)),
                                 .Method = "GET",
                                 .ExpiresAt = expires,
                                 .ContentLength = a.Manifest.ByteLength,
                                 .Checksum = "sha256:" + base::ToLower(a.Manifest.Checksum.Value),
                                 .ContentType = a.Manifest.ContentType};
}

// The capture time fills both LastActivityAt and CapturedAt, and is also the time Create tests
// against the scope's window. A missing parent generation becomes 0 in the flat field, while
// Coverage passes the optional on as it is.
wire::RestoreArtifact RestoreArtifactOf(const StoredArtifact& a) {
  const wire::ArtifactManifest& m = a.Manifest;
  return wire::RestoreArtifact{.LastActivityAt = m.CapturedAt,
                               .ArtifactID = a.ID,
                               .MachineID = m.Identity.MachineID,
                               .SourceType = m.Identity.SourceType,
                               .SourceID = m.Identity.SourceID,
                               .SourceSessionID = m.Identity.SourceSessionID,
                               .SessionID = m.Identity.SessionID,
                               .Generation = m.Generation,
                               .ParentGeneration = m.Coverage.ParentGeneration.value_or(0),
                               .ArtifactKind = m.ArtifactKind,
                               .Coverage = {.Mode = m.Coverage.Mode,
                                            .Checkpoint = m.Coverage.Checkpoint,
                                            .ParentGeneration = m.Coverage.ParentGeneration,
                                            .Final = m.Coverage.Final},
                               .ParserKey = m.ParserHint.ParserKey,
                               .ParserVersion = m.ParserHint.ParserVersion,
                               .SourceFormat = m.ParserHint.SourceFormat,
                               .Encoding = m.ParserHint.Encoding,
                               .ContentType = m.ContentType,
                               .ByteLength = m.ByteLength,
                               .Checksum = "sha256:" + base::ToLower(m.Checksum.Value),
                               .CapturedAt = m.CapturedAt,
                               .State = a.State};
}

// Reads the record leniently: a missing member turns into empty text, a default time or 0, so an
// incomplete session record still yields an entry.
wire::LegacySession LegacyOf(const json::Node& s) {
  return wire::LegacySession{.SessionID = TextOf(s, "id"),
                             .MachineID = TextOf(s, "machineId"),
                             .SourceType = TextOf(s, "sourceType"),
                             .SourceSessionID = TextOf(s, "sourceSessionId"),
                             .Title = TextOf(s, "title"),
                             .StartedAt = TimeOf(s, "startedAt"),
                             .UpdatedAt = TimeOf(s, "updatedAt"),
                             .MessageCount = IntOf(s, "messageCount"),
                             .EventCount = IntOf(s, "eventCount")};
}

// Builds the entries in four passes: artifacts, records, offered sessions, named sessions.
// `covered` collects the session ids placed so far, and each later pass skips those, so the order
// of the passes decides which classification wins. Rewrites, counts and labels follow, and the
// finished manifest is stored before it is sent.
void Create(Call& call) {
  ManifestRequest req;
  if (!DecodeBody(call, req)) return;
  const wire::Scope& scope = req.Scope;
  // Checked before the idempotency lookup, so a bad bound answers 422 even with a key that was
  // used before. It also lets InWindow treat each non-empty bound as parsable.
  for (const std::string* bound : {&scope.ActivityFrom, &scope.ActivityTo})
    if (!bound->empty() && !base::ParseRFC3339(*bound))
      return ReplyError(call.reply, 422, "invalid_scope",
                        "an activity bound is not an RFC 3339 time");

  // A key of blanks alone trims to empty and counts as no key, so each such call builds a new
  // manifest.
  std::string key(base::TrimSpace(call.req.Header("Idempotency-Key")));
  if (!key.empty()) {
    // The account and the key alone decide a replay; the new request's scope is not compared with
    // the stored one. Returning here also leaves waiting manifest rewrites in place for the next
    // manifest that is really built.
    for (const auto& [id, stored] : call.state.manifests)
      if (stored.Account == call.caller.account && stored.IdempotencyKey == key)
        return ReplyJSON(call.reply, 200, stored.Manifest);
  }

  wire::RestoreManifest m{.ManifestID = NextID(call.state, "rm_"),
                          .CreatedAt = call.now,
                          .ExpiresAt = call.now.Add(call.options.manifest_lifetime),
                          .Scope = scope};
  std::set<std::string> covered;  // sessions with a source-backed entry
  std::set<std::string> machines;
  // This pass does not consult `covered`: a session with restorable artifacts of generations 1 and
  // 2 gets two source-backed entries, while its id enters the set once.
  for (const auto& [id, a] : call.state.artifacts) {
    const wire::Identity& who = a.Manifest.Identity;
    if (a.Account != call.caller.account || !Restorable(a) ||
        !Listed(scope.MachineIDs, who.MachineID) || !Listed(scope.SessionIDs, who.SessionID) ||
        !Listed(scope.ArtifactIDs, a.ID) || !InWindow(scope, a.Manifest.CapturedAt))
      continue;
    m.Entries.push_back(wire::RestoreEntry{.Artifact = RestoreArtifactOf(a),
                                           .Classification = "source_backed",
                                           .Download = DownloadFor(call, a)});
    covered.insert(who.SessionID);
    machines.insert(who.MachineID);
  }
  const auto& records = call.state.records[call.caller.account];
  // A scope that lists artifact ids asks for particular stored artifacts, and a record has no
  // artifact id to match, so records are left out altogether.
  if (scope.ArtifactIDs.empty()) {
    for (const auto& [id, r] : records) {
      wire::LegacySession legacy = LegacyOf(r.Session);
      // The record's map key serves as the session id for filtering, and its update time plays the
      // part that the capture time plays for artifacts.
      if (covered.contains(id) || !Listed(scope.MachineIDs, legacy.MachineID) ||
          !Listed(scope.SessionIDs, id) || !InWindow(scope, legacy.UpdatedAt))
        continue;
      m.Entries.push_back(
          wire::RestoreEntry{.Session = legacy, .Classification = "normalized_only"});
      covered.insert(id);
      // A record without a machine id must not put an empty id up for the label lookup below.
      if (!legacy.MachineID.empty()) machines.insert(legacy.MachineID);
    }
  }
  for (const std::string& id : req.BackfillAvailableSessionIDs) {
    // Because each id is added to `covered` after its entry, an id offered twice still gives one
    // entry. Only the session list can filter here, as nothing but the id is known of an offered
    // session.
    if (covered.contains(id) || !Listed(scope.SessionIDs, id)) continue;
    m.Entries.push_back(
        wire::RestoreEntry{.Session = wire::LegacySession{.SessionID = id},
                           .Classification = "backfill_available",
                           .Reason = "the source file is still on the requesting machine"});
    covered.insert(id);
  }
  // What is left of the named sessions: with ["s1", "s1", "s2"] and s2 covered, one entry for s1
  // results, since its first turn marks it covered.
  for (const std::string& id : scope.SessionIDs) {
    if (covered.contains(id)) continue;
    m.Entries.push_back(wire::RestoreEntry{.Session = wire::LegacySession{.SessionID = id},
                                           .Classification = "unavailable",
                                           .Reason = "the cloud holds nothing of this session"});
    covered.insert(id);
  }

  // Rewrites run in list order on the manifest's own copies, after the downloads were signed with
  // the true artifact ids and before counting and storing. The counts, the stored manifest and
  // later replays thus all show the rewritten entries, while the artifacts and records stay as
  // they were.
  for (const ManifestRewrite& r : call.state.manifest_rewrites) {
    if (r.field == "upperCaseSessionId") {  // every artifact's session id in capitals
      for (wire::RestoreEntry& e : m.Entries)
        if (e.Artifact)
          for (char& ch : e.Artifact->SessionID)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      continue;
    }
    if (r.field == "dropGeneration") {
      // Here `prefix` holds a generation as decimal text: "2" removes the artifact entries of
      // generation 2. Entries without an artifact stay.
      std::erase_if(m.Entries, [&](const wire::RestoreEntry& e) {
        return e.Artifact && std::to_string(e.Artifact->Generation) == r.prefix;
      });
      continue;
    }
    // Any other rewrite puts `prefix` in front of one field: "x-" turns "s1" into "x-s1". `a`
    // points into the entry's artifact and `s` into its session; whichever is absent, or lacks
    // such a field, stays null and is skipped. An unknown field name leaves both null and changes
    // nothing.
    for (wire::RestoreEntry& e : m.Entries) {
      std::string* a = nullptr;
      std::string* s = nullptr;
      if (r.field == "sessionId") {
        a = e.Artifact ? &e.Artifact->SessionID : nullptr;
        s = e.Session ? &e.Session->SessionID : nullptr;
      } else if (r.field == "artifactId") {
        a = e.Artifact ? &e.Artifact->ArtifactID : nullptr;
      } else if (r.field == "sourceSessionId") {
        a = e.Artifact ? &e.Artifact->SourceSessionID : nullptr;
        s = e.Session ? &e.Session->SourceSessionID : nullptr;
      } else if (r.field == "machineId") {
        a = e.Artifact ? &e.Artifact->MachineID : nullptr;
        s = e.Session ? &e.Session->MachineID : nullptr;
      }
      for (std::string* field : {a, s})
        if (field != nullptr) *field = r.prefix + *field;
    }
  }
  call.state.manifest_rewrites.clear();  // for the next manifest only

  // Counting waits until the rewrites are done, so entries dropped by generation are not included.
  for (const wire::RestoreEntry& e : m.Entries) {
    if (e.Classification == "source_backed")
      ++m.SourceBackedCount;
    else if (e.Classification == "normalized_only")
      ++m.NormalizedOnlyCount;
    else if (e.Classification == "backfill_available")
      ++m.BackfillAvailableCount;
    else
      ++m.UnavailableCount;
  }
  // Only unavailable sessions make a manifest partial; normalized-only and backfill entries do
  // not.
  m.Partial = m.UnavailableCount > 0;
  // The ids were gathered before the rewrites, so labels stay keyed by the machines' true ids. A
  // machine the account does not know gets no label.
  for (const std::string& id : machines)
    if (const MachineRecord* r = FindMachine(call.state, call.caller.account, id))
      m.MachineLabels[id] = r->Label;

  // Refresh finds the manifest by this id, and a repeated Create finds it by the trimmed key. An
  // empty key is stored too but never matched, as the lookup above is skipped for it.
  call.state.manifests[m.ManifestID] =
      StoredManifest{.Account = call.caller.account, .IdempotencyKey = key, .Manifest = m};
  ReplyJSON(call.reply, 200, m);
}

// Issues a new download for one artifact of a stored manifest, without changing the manifest.
// params[0] is the manifest id and params[1] the artifact id, in the order of the route's "{}"
// segments.
void Refresh(Call& call) {
  auto stored = call.state.manifests.find(call.req.params[0]);
  // Another account's manifest gets the same 404 as an unknown one, so the reply does not reveal
  // that it exists.
  if (stored == call.state.manifests.end() || stored->second.Account != call.caller.account)
    return ReplyError(call.reply, 404, "not_found", "no such manifest");
  // The expiry instant itself already counts as expired.
  if (!call.now.Before(stored->second.Manifest.ExpiresAt))
    return ReplyError(call.reply, 410, "manifest_expired", "the manifest has expired");
  // A generation that does not parse matches no entry and ends in the 404 below, not in a 400.
  auto generation = base::ParseUint(call.req.Query("generation"));
  for (const wire::RestoreEntry& e : stored->second.Manifest.Entries) {
    if (!e.Artifact || e.Artifact->ArtifactID != call.req.params[1] || !generation ||
        e.Artifact->Generation != *generation)
      continue;
    // The manifest is a snapshot, so the live artifact is asked again whether it can still be
    // restored; if not, the loop ends and the 404 follows.
    const StoredArtifact& a = call.state.artifacts[e.Artifact->ArtifactID];
    if (!Restorable(a)) break;
    return ReplyJSON(call.reply, 200, DownloadFor(call, a));
  }
  ReplyError(call.reply, 404, "not_found", "no such artifact in this manifest");
}

}  // namespace

// Both routes ask for a bearer token, which is what fills call.caller before the handlers compare
// accounts with it.
void AddRestoreRoutes(std::vector<Route>& routes) {
  routes.push_back(
      {"POST", "/v1/sync/restores", endpoints::kRestoresCreate, Auth::kBearer, Create});
  routes.push_back({"POST", "/v1/sync/restores/{}/artifacts/{}/download",
                    endpoints::kRestoresRefresh, Auth::kBearer, Refresh});
}

}  // namespace strovia::fakes::internal
