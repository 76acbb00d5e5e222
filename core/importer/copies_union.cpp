// A transcript's place among the session's copies: the check that its plan
// still holds and the record of where its parse ended; the other copies of
// its session read (whole, or each from where its known part ends) and
// united with it by copies::Unite before the lock; the states the union
// moves, and the record that the session's rows are that union.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/chunker/chunker.h"
#include "core/copies/copies.h"
#include "core/copies/unite.h"
#include "core/importer/internal.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/json_schema.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import_digests.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/message_keys.h"
#include "core/store/tables/risk_events.h"

namespace strovia::importer::internal {

namespace {

std::atomic<int64_t> stored_united{0};
std::atomic<int64_t> united_from_tails{0};

// The session's stored messages, whole, for a union.
base::Result<std::vector<schema::Message>> StoredMessages(sqlite::Reader store,
                                                          const std::string& session_id) {
  std::vector<schema::Message> out = TRY(sqlite::ListMessages(store, session_id));
  stored_united += static_cast<int64_t>(out.size());
  return out;
}

bool SameState(const std::optional<sqlite::ImportState>& a,
               const std::optional<sqlite::ImportState>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->ParseOffset == b->ParseOffset && a->PrefixHash == b->PrefixHash &&
         a->SessionID == b->SessionID && a->ParserVersion == b->ParserVersion;
}

}  // namespace

int64_t StoredMessagesUnited() { return stored_united.load(); }
int64_t UnitedFromTails() { return united_from_tails.load(); }

base::Result<bool> PlanHolds(sqlite::Tx& tx, std::string_view source_type,
                             const ImportOptions& options, const ImportPlan& plan) {
  auto stored = TRY(sqlite::IfFound(sqlite::GetImportState(tx, source_type, options.Path)));
  if (!SameState(stored, plan.Seen)) return false;
  if (plan.Replace || !plan.TrackedSession) return true;
  // A caller may plan on a state it keeps itself; only a stored one that
  // differs from it tells of another import.
  if (stored && options.ImportState && !SameState(stored, options.ImportState)) return false;
  auto session = TRY(sqlite::IfFound(sqlite::GetSession(tx, plan.TrackedSession->ID)));
  return session && session->MessageCount == plan.StoredMessageCount &&
         session->EventCount == plan.StoredEventCount;
}

base::Status RecordTranscript(sqlite::Tx& tx, std::string_view source_type,
                              const ImportOptions& options, const ImportResult& result) {
  if (!base::TrimSpace(options.SessionID).empty()) {
    if (result.SessionID.empty()) return base::Ok();
    for (sqlite::ImportState s : TRY(sqlite::ListImportStatesOfSession(tx, result.SessionID))) {
      if (s.SourceType == source_type && s.SourcePath == options.Path) continue;
      s.Watermark.clear();
      s.ParseOffset = 0;
      s.PrefixHash.clear();
      s.LastImportedAt = {};
      TRY(sqlite::UpsertImportState(tx, s));
    }
    if (options.RecordResult) return options.RecordResult(tx, result);
    return base::Ok();
  }
  // A file that held another session holds this one now: it is no copy of
  // that one any more, which is derived again from the copies it has left.
  auto leave = [&](const std::optional<sqlite::ImportState>& was) -> base::Status {
    if (!was || was->SessionID.empty() || result.SessionID.empty() ||
        was->SessionID == result.SessionID) {
      return base::Ok();
    }
    return sqlite::MarkCopiesStale(tx, was->SessionID);
  };
  if (options.RecordResult) {
    if (options.ImportState) {
      TRY(leave(options.ImportState));
    } else {
      TRY(leave(TRY(sqlite::IfFound(sqlite::GetImportState(tx, source_type, options.Path)))));
    }
    return options.RecordResult(tx, result);
  }
  auto stored = TRY(sqlite::IfFound(sqlite::GetImportState(tx, source_type, options.Path)));
  TRY(leave(stored));
  sqlite::ImportState s;
  if (stored) {
    s = std::move(*stored);
  } else {
    s.SourceType = std::string(source_type);
    s.SourcePath = options.Path;
    if (options.ImportState) s.Kind = options.ImportState->Kind;
  }
  if (options.Kind) s.Kind = *options.Kind;
  // The watermark stays the capture's: a pass still looks at a file that
  // changed since then, and resumes where this parse ended.
  s.ParserVersion = result.ParserVersion;
  s.ParseOffset = result.ParseOffset;
  s.PrefixHash = result.PrefixHash;
  if (!result.SessionID.empty()) s.SessionID = result.SessionID;
  s.RawPreserved = s.RawPreserved || result.Artifacts > 0;
  s.LastImportedAt = {};
  return sqlite::UpsertImportState(tx, s);
}

namespace {

// A session restored from a backup holds a copy that is not a file here:
// its rows stay as they are, and the files add to them.
bool HoldsRestoredCopy(const schema::Session& s) {
  auto it = s.Metadata.find("restore_manifest_id");
  return it != s.Metadata.end() && !base::TrimSpace(it->second).empty();
}

// What the file imported is a copy of its session as: what the caller
// says, else what its import state records, else an agent's file.
copies::CopyKind FileKind(const ImportOptions& options, const ImportPlan& plan) {
  if (options.Kind) return *options.Kind;
  if (options.ImportState) return options.ImportState->Kind;
  if (plan.Seen) return plan.Seen->Kind;
  return copies::CopyKind::AgentFile;
}

}  // namespace

std::string SourceFileIdentity(std::string_view path) {
  std::string abs = base::filepath::Clean(path);
  if (auto a = base::filepath::Abs(path)) abs = std::move(*a);
  char* real = ::realpath(abs.c_str(), nullptr);
  if (real == nullptr) return abs;
  std::string out(real);
  std::free(real);
  return out;
}

namespace {

// A restore names the session itself. What it reads is one copy of the
// session when it keeps it as a file that later reads find again; what it
// reads from anywhere else (an archive unpacked for the parse) is the
// session as a whole.
bool ReplacesWhole(const ImportOptions& options, copies::CopyKind kind) {
  return !base::TrimSpace(options.SessionID).empty() && kind != copies::CopyKind::RestoredCopy;
}

bool SameCopyState(const sqlite::ImportState& a, const sqlite::ImportState& b) {
  return a.SourceType == b.SourceType && a.SourcePath == b.SourcePath &&
         a.SessionID == b.SessionID && a.Watermark == b.Watermark &&
         a.ParserVersion == b.ParserVersion && a.ParseOffset == b.ParseOffset &&
         a.PrefixHash == b.PrefixHash && a.RawPreserved == b.RawPreserved && a.Kind == b.Kind;
}

bool SameStoredSession(const std::optional<schema::Session>& a,
                       const std::optional<schema::Session>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->MessageCount == b->MessageCount && a->EventCount == b->EventCount &&
         a->UpdatedAt == b->UpdatedAt && a->Metadata == b->Metadata;
}

// The session and the states of the files other than this one that hold it,
// as the archive holds them now.
base::Status ReadCopies(sqlite::Reader store, const agents::Agent& agent,
                        const ImportOptions& options, const std::string& session_id,
                        CopiesRead& read) {
  read.SessionID = session_id;
  read.Stored = TRY(sqlite::IfFound(sqlite::GetSession(store, session_id)));
  read.Others.clear();
  if (!read.Stored) return base::Ok();
  for (sqlite::ImportState& s : TRY(sqlite::ListImportStatesOfSession(store, session_id))) {
    if (s.SourceType == agent.Word && s.SourcePath == options.Path) continue;
    read.Others.push_back(std::move(s));
  }
  // The copies the caller records with the import, as the archive will
  // hold them.
  for (const sqlite::ImportState& w : options.WithCopies) {
    auto same = [&](const sqlite::ImportState& s) {
      return s.SourceType == w.SourceType && s.SourcePath == w.SourcePath;
    };
    if (w.SessionID != session_id || std::any_of(read.Others.begin(), read.Others.end(), same))
      continue;
    read.Others.push_back(w);
  }
  std::sort(read.Others.begin(), read.Others.end(),
            [](const sqlite::ImportState& a, const sqlite::ImportState& b) {
              return std::tie(a.SourceType, a.SourcePath) < std::tie(b.SourceType, b.SourcePath);
            });
  return base::Ok();
}

bool SameMessage(const schema::Message& a, const schema::Message& b) {
  return a.ID == b.ID && a.Seq == b.Seq && a.Role == b.Role && a.Text == b.Text &&
         a.CreatedAt == b.CreatedAt && a.Metadata == b.Metadata;
}

bool SameEvent(const schema::Event& a, const schema::Event& b) {
  return a.ID == b.ID && a.MessageID == b.MessageID && a.Type == b.Type && a.Command == b.Command &&
         a.FilePath == b.FilePath && a.Text == b.Text && a.Risk == b.Risk && a.At == b.At &&
         a.Metadata == b.Metadata;
}

// What the union adds when it keeps every stored message and event as it
// is, the messages in their places, and adds messages only after them; false
// when it changes or drops a stored row, or puts one before a stored message.
bool AddedOnly(copies::United& u, const std::vector<schema::Message>& stored,
               const std::vector<schema::Event>& stored_events) {
  if (u.Messages.size() < stored.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!SameMessage(u.Messages[i], stored[i])) return false;
  }
  std::unordered_map<std::string_view, const schema::Event*> by_id;
  for (const schema::Event& e : stored_events) by_id.emplace(e.ID, &e);
  size_t kept = 0;
  for (const schema::Event& e : u.Events) {
    auto it = by_id.find(e.ID);
    if (it == by_id.end()) continue;
    if (!SameEvent(e, *it->second)) return false;
    ++kept;
  }
  if (kept != stored_events.size()) return false;
  u.Messages.erase(u.Messages.begin(),
                   u.Messages.begin() + static_cast<std::ptrdiff_t>(stored.size()));
  std::erase_if(u.Events, [&](const schema::Event& e) { return by_id.contains(e.ID); });
  return true;
}

// Whether the file is one whose read returns: a pipe, a device or a socket
// named as a copy may never give an end of file.
bool ReadsToEnd(const base::FileInfo& info) { return info.IsRegular(); }

// The archive's rows as a copy of their own: what no readable copy holds
// now stays as stored, its events in the order they were written.
copies::Copy StoredCopy(const std::string& session_id, const std::vector<schema::Message>& messages,
                        std::vector<schema::Event> events) {
  std::sort(events.begin(), events.end(),
            [](const schema::Event& a, const schema::Event& b) { return a.ID < b.ID; });
  return {.Name = "",
          .SessionID = session_id,
          .Messages = messages,
          .Events = std::move(events),
          .Stored = true,
          .Pulled = false};
}

// How another file of the session is read as a copy of it.
ImportOptions CopyOptions(const ImportOptions& options, const sqlite::ImportState& s) {
  ImportOptions copy;
  copy.SourceType = s.SourceType;
  copy.Path = s.SourcePath;
  copy.MachineID = options.MachineID;
  copy.AccountHint = options.AccountHint;
  copy.CodexTitles = options.CodexTitles;
  return copy;
}

// The most other files of a session parsed at once beside its own.
constexpr size_t kCopiesAtOnce = 4;

// Whether another copy's file is as its last import left it: no longer,
// and the bytes before its end those it hashed then. The same trust a
// resume puts in a file it reads on from.
base::Result<bool> CopyUnchanged(const sqlite::ImportState& s, const base::FileInfo& info) {
  if (s.ParseOffset <= 0 || s.PrefixHash.empty() || info.size != s.ParseOffset) return false;
  auto hash = HashStoredPrefix(s.SourcePath, s.ParseOffset, s.PrefixHash);
  if (!hash) return false;  // unreadable now: the whole union decides
  return *hash == s.PrefixHash;
}

// Whether two files begin with the same `n` bytes; false when either is
// shorter or cannot be read.
bool SameLeadingBytes(const std::string& a, const std::string& b, int64_t n) {
  base::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  auto fill = [](int fd, std::vector<char>& buf, size_t want) {
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::read(fd, buf.data() + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  for (int64_t left = n; left > 0;) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(ba.size())));
    if (!fill(fa.get(), ba, want) || !fill(fb.get(), bb, want)) return false;
    if (std::memcmp(ba.data(), bb.data(), want) != 0) return false;
    left -= static_cast<int64_t>(want);
  }
  return true;
}

// Whether the file read whole (`p`, new to the session) holds the bytes of
// the session's one other copy as that copy's last import read them. The
// union of two copies alike is either of them, so the session stays as
// stored: a folder of sessions copied elsewhere costs a comparison of
// files, not a read of each session's rows.
base::Result<bool> SameAsItsOneCopy(sqlite::Reader store, const agents::Agent& agent,
                                    const PreparedTranscript& p, const CopiesRead& read,
                                    const std::string& options_path) {
  if (!p.Plan.Replace || read.Others.size() != 1 || !p.Parsed.MessageMetadataUpdates.empty()) {
    return false;
  }
  if (p.Plan.Seen && p.Plan.Seen->SessionID == read.SessionID) return false;
  const sqlite::ImportState& s = read.Others.front();
  if (s.Kind != copies::CopyKind::AgentFile || s.Watermark == kCopyGone ||
      s.SourceType != agent.Word ||
      s.ParserVersion != ParserVersionForPath(agent.Word, s.SourcePath)) {
    return false;
  }
  auto info = base::Stat(s.SourcePath);
  if (!info || !ReadsToEnd(*info) || !TRY(CopyUnchanged(s, *info))) return false;
  if (TRY(sqlite::CopiesStale(store, read.SessionID))) return false;
  auto own = base::Stat(options_path);
  return own && own->size == info->size && p.Parsed.ParseOffset == s.ParseOffset &&
         SameLeadingBytes(options_path, s.SourcePath, info->size);
}

// What a union record names: the session's rows are the union of the
// copies whose import states name it, each read as far as its state says.
// Kept as the session's import digest, which every write of the session's
// rows drops (an older release's included): a record that holds tells that
// no writer but a union wrote the rows since. A union of copies that hold a
// message differently is recorded as one to be made whole again: which
// copy's version it shows may turn on a part of a copy that no tail reads.
constexpr std::string_view kUnionRecord = "copies";
constexpr std::string_view kWholeUnionRecord = "copies whole";

void FeedText(base::Sha256Hasher& h, std::string_view s) {
  const uint64_t n = s.size();
  h.Write(&n, sizeof n);
  h.Write(s);
}

std::string UnionDigest(std::vector<sqlite::ImportState> states, const schema::Session& session) {
  std::sort(states.begin(), states.end(),
            [](const sqlite::ImportState& a, const sqlite::ImportState& b) {
              return std::tie(a.SourceType, a.SourcePath) < std::tie(b.SourceType, b.SourcePath);
            });
  base::Sha256Hasher h;
  FeedText(h, "copies union 2");
  for (const sqlite::ImportState& s : states) {
    for (std::string_view part : {std::string_view(s.SourceType), std::string_view(s.SourcePath),
                                  std::string_view(s.ParserVersion), std::string_view(s.PrefixHash),
                                  copies::KindText(s.Kind)}) {
      FeedText(h, part);
    }
    FeedText(h, std::to_string(s.ParseOffset));
  }
  FeedText(h, std::to_string(session.MessageCount));
  FeedText(h, std::to_string(session.EventCount));
  return base::HexEncode(h.Sum());
}

}  // namespace

base::Result<bool> UnionHolds(sqlite::Reader at, const std::string& session_id,
                              const std::vector<sqlite::ImportState>& states,
                              const schema::Session& stored, bool tails) {
  auto record = TRY(sqlite::IfFound(sqlite::GetSessionImportDigest(at, session_id)));
  if (!record || record->Digest != UnionDigest(states, stored)) return false;
  return record->SourceType == kUnionRecord || (!tails && record->SourceType == kWholeUnionRecord);
}

namespace {

// Where a read of a copy from its known end starts, so that it reads again
// the lines its known part ends with and ties what follows to them: the
// first line that begins within the 64 KiB before that end; none when no
// line does.
std::optional<int64_t> TailStart(const std::string& path, int64_t offset) {
  if (offset <= kPrefixWindowBytes) return 0;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string window(static_cast<size_t>(kPrefixWindowBytes), '\0');
  const int64_t from = offset - kPrefixWindowBytes;
  size_t got = 0;
  while (got < window.size()) {
    const ssize_t r = ::pread(fd.get(), window.data() + got, window.size() - got,
                              from + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  const size_t nl = window.find('\n');
  if (nl == std::string::npos || nl + 1 >= window.size()) return std::nullopt;
  return from + static_cast<int64_t>(nl) + 1;
}

// The stored session as far as what tells its messages apart goes, by seq.
struct StoredKeys {
  std::vector<std::string> IDs;
  struct Place {
    int64_t Times = 0;
    size_t First = 0;  // the place of the first
    // The place of each, when it is held more than once.
    std::vector<size_t> More;
    size_t Nth(size_t n) const { return n == 0 ? First : More[n - 1]; }
  };
  std::unordered_map<std::string, Place> Held;
  bool Numbered = true;  // the seqs are the places, 0 on
};

base::Result<StoredKeys> ReadStoredKeys(sqlite::Reader store, const std::string& session_id) {
  StoredKeys out;
  TRY(sqlite::ForEachStoredMessageKey(store, session_id, [&](const sqlite::StoredMessageKey& k) {
    const size_t at = out.IDs.size();
    if (k.Seq != static_cast<int64_t>(at)) out.Numbered = false;
    std::string key = copies::MessageKey(k.Role, k.CreatedAt, k.SourceMessageID, k.Text);
    auto [it, fresh] = out.Held.try_emplace(std::move(key));
    if (fresh) {
      it->second.First = at;
    } else {
      it->second.More.push_back(at);
    }
    ++it->second.Times;
    out.IDs.emplace_back(k.ID);
    return true;
  }));
  return out;
}

// The stored place of each message of a tail (by key and occurrence: the
// tail's copy holds none of them before the tail, ReadTails), none for one
// new to the session.
std::vector<std::optional<size_t>> StoredPlaces(const StoredKeys& keys, const copies::Copy& tail) {
  std::vector<std::optional<size_t>> out;
  out.reserve(tail.Messages.size());
  std::unordered_map<std::string, size_t> seen;
  for (const schema::Message& m : tail.Messages) {
    std::string key = copies::MessageKey(m);
    auto it = keys.Held.find(key);
    const size_t nth = seen[std::move(key)]++;
    if (it == keys.Held.end() || nth >= static_cast<size_t>(it->second.Times)) {
      out.emplace_back();
    } else {
      out.emplace_back(it->second.Nth(nth));
    }
  }
  return out;
}

// Whether the tails order the stored rows as they are stored: each holds
// the stored messages it holds in their stored order, all before anything
// new to the session, each with the events the session stores for it. A
// copy that orders two stored messages the other way, takes a stored one
// after new ones, or holds another event of one, may move stored rows in
// the union of the copies whole: that union decides it.
bool TailsKeepTheStoredRows(const StoredKeys& keys, const std::vector<copies::Copy>& tails,
                            const std::vector<schema::Event>& stored_events) {
  std::unordered_map<std::string_view, std::vector<std::string>> stored_of;
  for (const schema::Event& e : stored_events) {
    stored_of[e.MessageID].push_back(copies::EventKey(e));
  }
  for (auto& [id, events] : stored_of) std::sort(events.begin(), events.end());
  for (const copies::Copy& tail : tails) {
    std::unordered_map<std::string_view, std::vector<std::string>> own;
    for (const schema::Event& e : tail.Events) own[e.MessageID].push_back(copies::EventKey(e));
    const std::vector<std::optional<size_t>> places = StoredPlaces(keys, tail);
    std::optional<size_t> last;
    bool added = false;
    for (size_t i = 0; i < places.size(); ++i) {
      if (!places[i]) {
        added = true;
        continue;
      }
      if (added || (last && *places[i] <= *last)) return false;
      last = places[i];
      std::vector<std::string> events;
      if (auto it = own.find(tail.Messages[i].ID); it != own.end()) events = it->second;
      std::sort(events.begin(), events.end());
      auto stored = stored_of.find(keys.IDs[*places[i]]);
      if (events != (stored == stored_of.end() ? std::vector<std::string>{} : stored->second)) {
        return false;
      }
    }
  }
  return true;
}

// One copy read on from where its state says its known part ends (again
// from the last lines of that part): what it holds beyond the union stored.
struct CopyTail {
  sqlite::ImportState State;  // its state as read; moved to the read's end when read
  const agents::Agent* Agent = nullptr;
  std::string Identity;
  bool Read = false;  // it grew and was read; else unchanged
  PreparedTranscript Got;
};

// Reads the tail of every copy of the session (`states`, this file's
// among them) where the stored rows are the union of their known parts (the
// union record holds) and each file still holds its known part; none when
// any copy is not so, or when what a tail reads again does not tie into the
// stored rows. So a pass over copies that all grew reads what they grew by,
// as a growing file alone does.
base::Result<std::optional<std::vector<CopyTail>>> ReadTails(
    sqlite::Reader store, const ImportOptions& options,
    const std::vector<sqlite::ImportState>& states, const CopiesRead& read,
    const StoredKeys& stored) {
  using None = std::optional<std::vector<CopyTail>>;
  if (!TRY(UnionHolds(store, read.SessionID, states, *read.Stored, /*tails=*/true))) return None();
  std::vector<CopyTail> tails;
  std::set<std::string> files;
  for (const sqlite::ImportState& s : states) {
    CopyTail t;
    t.State = s;
    t.Agent = agents::Find(s.SourceType);
    if (t.Agent == nullptr || !TakesFileRoute(*t.Agent) || s.Watermark == kCopyGone ||
        (s.Kind != copies::CopyKind::AgentFile && s.Kind != copies::CopyKind::RestoredCopy) ||
        s.ParseOffset <= 0 || s.PrefixHash.empty() ||
        s.ParserVersion != ParserVersionForPath(t.Agent->Word, s.SourcePath)) {
      return None();
    }
    auto info = base::Stat(s.SourcePath);
    if (!info || !ReadsToEnd(*info) || info->size < s.ParseOffset) return None();
    auto hash = HashStoredPrefix(s.SourcePath, s.ParseOffset, s.PrefixHash);
    if (!hash || *hash != s.PrefixHash) return None();
    t.Identity = SourceFileIdentity(s.SourcePath);
    if (!files.insert(t.Identity).second) return None();
    tails.push_back(std::move(t));
  }
  // The grown ones are read on threads of their own, as whole copies are.
  std::vector<std::future<base::Result<PreparedTranscript>>> reading(tails.size());
  for (size_t i = 0; i < tails.size(); ++i) {
    CopyTail& t = tails[i];
    auto info = base::Stat(t.State.SourcePath);
    if (!info || info->size == t.State.ParseOffset) continue;
    const std::optional<int64_t> start = TailStart(t.State.SourcePath, t.State.ParseOffset);
    if (!start) return None();
    ImportPlan plan = FullParsePlan();
    plan.ResumeOffset = *start;
    plan.Replace = *start == 0;
    reading[i] =
        std::async(std::launch::async | std::launch::deferred,
                   [copy_options = CopyOptions(options, t.State), agent = t.Agent,
                    plan = std::move(plan)]() mutable {
                     return PrepareTranscript(copy_options, *agent,
                                              ParserVersionForPath(agent->Word, copy_options.Path),
                                              std::move(plan), /*cut=*/false);
                   });
    t.Read = true;
  }
  for (size_t i = 0; i < tails.size(); ++i) {
    if (!tails[i].Read) continue;
    auto got = reading[i].get();
    if (!got) return None();  // the whole union decides
    CopyTail& t = tails[i];
    t.Got = std::move(*got);
    parsers::ParsedSession& parsed = t.Got.Parsed;
    t.State.ParseOffset = parsed.ParseOffset;
    t.State.PrefixHash = t.Got.PrefixHash;
    if (parsed.Session.ID.empty()) continue;  // only a partial line beyond its end
    if (parsed.Session.ID != read.SessionID) {
      parsers::RekeySession(parsed, parsed.Session.ID, read.SessionID, /*require_colon=*/false);
      parsed.Session.ID = read.SessionID;
    }
    // What it reads again must tie into the stored rows: it begins with a
    // message the session holds once, with no event before it.
    if (parsed.Messages.empty()) return None();
    auto known = stored.Held.find(copies::MessageKey(parsed.Messages.front()));
    if (known == stored.Held.end() || known->second.Times != 1) return None();
    // A message of the tail that the session holds before where the tail
    // ties in may be one its file holds twice: only the file whole counts it.
    for (const schema::Message& m : parsed.Messages) {
      auto held = stored.Held.find(copies::MessageKey(m));
      if (held != stored.Held.end() && held->second.First < known->second.First) return None();
    }
    for (const schema::Event& e : parsed.Events) {
      if (e.MessageID.empty()) return None();
    }
  }
  return None(std::move(tails));
}

}  // namespace

namespace {

// The union made the prepared write: only what it adds after the stored
// rows (`append`, the union cut to that) or the session whole, with the
// chunks cut again. `messages` and `events` count the session's rows as
// the union leaves them; `self` is this file's copy among the `united`.
void SettleUnion(PreparedTranscript& p, CopiesRead& read, copies::United& u, int64_t messages,
                 int64_t events, bool append, size_t united, size_t self, bool whole) {
  schema::Session& session = p.Parsed.Session;
  session.MessageCount = messages;
  session.EventCount = events;
  p.Parsed.MessageMetadataUpdates.clear();
  p.Plan.ResumeOffset = 0;
  p.Plan.LastMessage.reset();
  p.Plan.TrackedSession = read.Stored;
  p.Plan.Replace = !append;
  p.Plan.StoredMessageCount = append ? read.Stored->MessageCount : 0;
  p.Plan.StoredEventCount = append ? read.Stored->EventCount : 0;
  p.Parsed.Messages = std::move(u.Messages);
  p.Parsed.Events = std::move(u.Events);
  const int64_t cut_before = p.Chunks.Nanos;
  p.Chunks = CutParsed(p.Parsed);
  p.Chunks.Nanos += cut_before;
  p.Uncut = false;
  read.Derived = true;
  read.Whole = whole;
  read.Merged = united > 1;
  read.Messages = u.Adds[self];
  read.Duplicates = u.Holds[self] - u.Adds[self];
  read.Disagree = u.Disagree;
  p.Copies = std::move(read);
}

// The union of the stored rows and the copies whole (or what each grew by,
// `whole` false) settled: where it only adds to what is stored, only that
// is written, so a line added to a long session with a copy writes a
// line's rows. Rows an older release wrote (the session marked stale) may
// lack their chunks: those sessions are written whole.
base::Status SettleWholeUnion(sqlite::Reader store, PreparedTranscript& p, CopiesRead& read,
                              copies::United& u,
                              const std::vector<schema::Message>& stored_messages,
                              const std::vector<schema::Event>& stored_events, size_t united,
                              size_t self, bool whole) {
  const auto messages = static_cast<int64_t>(u.Messages.size());
  const auto events = static_cast<int64_t>(u.Events.size());
  const bool append = !TRY(sqlite::CopiesStale(store, read.SessionID)) &&
                      AddedOnly(u, stored_messages, stored_events);
  SettleUnion(p, read, u, messages, events, append, united, self, whole);
  return base::Ok();
}

// The union of what the copies grew by (`grown`, this file's at `self`)
// with the stored rows from the earliest message a tail reads again (the
// tie) on, where the stored rows before it play no part in that union: no
// tail holds a message they hold, every tail's event is one of its own
// messages', and every stored event belongs to a stored message. Where the
// tails keep the stored rows as stored (TailsKeepTheStoredRows), every
// message from the tie on has a time of its own, the copies hold no message
// differently and that union only adds after the stored rows, the union of
// the copies whole places and names the same rows alike: the stored rows
// are the union of what the copies held before (the union record), and
// links and times that keep their order keep it. Only what is added is
// then written, as a resume of a file without copies writes it. False,
// having written nothing, where any of that cannot be shown: the union of
// the copies whole decides then.
base::Result<bool> SettleFromTie(sqlite::Reader store, PreparedTranscript& p, CopiesRead& read,
                                 const StoredKeys& keys, const std::vector<copies::Copy>& grown,
                                 size_t self) {
  const std::string& session_id = read.SessionID;
  const auto n = static_cast<int64_t>(keys.IDs.size());
  if (!keys.Numbered || n != read.Stored->MessageCount) return false;
  size_t tie = keys.IDs.size();
  for (const copies::Copy& c : grown) {
    if (c.Messages.empty()) continue;
    auto it = keys.Held.find(copies::MessageKey(c.Messages.front()));
    if (it == keys.Held.end()) return false;
    tie = std::min(tie, it->second.First);
  }
  if (tie >= keys.IDs.size()) return false;
  // No tail holds a message held before its tie (ReadTails), so none held
  // before this one.
  for (const copies::Copy& c : grown) {
    std::unordered_set<std::string_view> own;
    for (const schema::Message& m : c.Messages) own.insert(m.ID);
    for (const schema::Event& e : c.Events) {
      if (!own.contains(e.MessageID)) return false;
    }
  }
  copies::Prior prior;
  prior.Messages = static_cast<int64_t>(tie);
  prior.MessageIDs.insert(keys.IDs.begin(), keys.IDs.begin() + static_cast<std::ptrdiff_t>(tie));
  std::vector<schema::Message> suffix =
      TRY(sqlite::ListMessagesFrom(store, session_id, prior.Messages));
  stored_united += static_cast<int64_t>(suffix.size());
  if (static_cast<int64_t>(suffix.size()) != n - prior.Messages ||
      suffix.front().Seq != prior.Messages) {
    return false;
  }
  // A message without a time of its own takes its place from those before
  // it in each copy, which only the copies whole tell.
  for (const schema::Message& m : suffix) {
    if (m.CreatedAt.IsZero()) return false;
  }
  std::unordered_set<std::string_view> after;
  for (const schema::Message& m : suffix) after.insert(m.ID);
  int64_t suffix_events = 0;
  for (sqlite::StoredEventRef& e : TRY(sqlite::ListStoredEventRefs(store, session_id))) {
    if (after.contains(e.MessageID)) {
      ++suffix_events;
    } else if (prior.MessageIDs.contains(e.MessageID)) {
      ++prior.Events;
      prior.EventIDs.insert(std::move(e.ID));
    } else {
      return false;
    }
  }
  std::vector<schema::Event> events =
      TRY(sqlite::ListEventsOfMessagesFrom(store, session_id, prior.Messages));
  if (static_cast<int64_t>(events.size()) != suffix_events) return false;
  if (!TailsKeepTheStoredRows(keys, grown, events)) return false;
  std::vector<copies::Copy> copies;
  copies.push_back(StoredCopy(session_id, suffix, events));
  copies.insert(copies.end(), grown.begin(), grown.end());
  const size_t united = copies.size();
  copies::United u = copies::Unite(session_id, std::move(copies), suffix, prior);
  if (u.Disagree) return false;
  const int64_t messages = prior.Messages + static_cast<int64_t>(u.Messages.size());
  const int64_t all_events = prior.Events + static_cast<int64_t>(u.Events.size());
  if (!AddedOnly(u, suffix, events)) return false;
  // What is added belongs to what is added: an event new to a stored
  // message would sit among the events the copies whole give it.
  std::unordered_set<std::string_view> added;
  for (const schema::Message& m : u.Messages) added.insert(m.ID);
  for (const schema::Event& e : u.Events) {
    if (!added.contains(e.MessageID)) return false;
  }
  SettleUnion(p, read, u, messages, all_events, /*append=*/true, united, self + 1,
              /*whole=*/false);
  ++united_from_tails;
  return true;
}

// The union of the stored rows and what each copy grew by, where the
// stored rows are the union of what the copies held before (ReadTails):
// a resume of this file (`p`) whose copies grew too reads the copies'
// tails, not the copies whole, and the stored rows from where the tails tie
// into them on. False when ReadTails finds none or SettleFromTie cannot
// show the union of the copies whole would be the same; `p` and `read` are
// then to be read afresh.
base::Result<bool> PrepareFromTails(sqlite::Reader store, const ImportOptions& options,
                                    PreparedTranscript& p, CopiesRead& read) {
  if (!p.Plan.Seen || p.Plan.Seen->SessionID != read.SessionID) return false;
  if (TRY(sqlite::CopiesStale(store, read.SessionID))) return false;
  const std::string& session_id = read.SessionID;
  std::vector<sqlite::ImportState> states = read.Others;
  states.push_back(*p.Plan.Seen);
  const StoredKeys keys = TRY(ReadStoredKeys(store, session_id));
  auto tails = TRY(ReadTails(store, options, states, read, keys));
  if (!tails) return false;
  CopyTail& own = tails->back();  // this file's, listed last
  if (!own.Read || own.Got.Parsed.Session.ID.empty()) return false;
  std::vector<copies::Copy> grown;
  // This file's session as its resume settled it, spanning what every
  // copy's read on gives.
  schema::Session session = p.Parsed.Session;
  size_t self = 0;
  for (CopyTail& t : *tails) {
    if (!t.Read) continue;
    parsers::ParsedSession& parsed = t.Got.Parsed;
    if (&t != &own) read.Advanced.push_back(t.State);
    if (parsed.Session.ID.empty()) continue;
    const schema::Session& other = parsed.Session;
    if (!other.StartedAt.IsZero() &&
        (session.StartedAt.IsZero() || other.StartedAt.Before(session.StartedAt))) {
      session.StartedAt = other.StartedAt;
    }
    if (other.UpdatedAt.After(session.UpdatedAt)) session.UpdatedAt = other.UpdatedAt;
    if (&t == &own) self = grown.size();
    grown.push_back({.Name = fmt::format("{}\x1f{}", t.Agent->Word, t.Identity),
                     .SessionID = session_id,
                     .Messages = std::move(parsed.Messages),
                     .Events = std::move(parsed.Events)});
  }
  p.Parsed.Session = std::move(session);
  p.Parsed.Session.ID = session_id;
  p.Parsed.ParserVersion = own.Got.Parsed.ParserVersion;
  p.Parsed.ParseOffset = own.Got.Parsed.ParseOffset;
  p.Parsed.PartialTail = own.Got.Parsed.PartialTail;
  p.Parsed.RawPath = own.Got.Parsed.RawPath;
  p.PrefixHash = own.Got.PrefixHash;
  p.ParseNanos += own.Got.ParseNanos;
  // The stored rows stand for what the copies held before only as far as
  // SettleFromTie shows: past that, the copies whole decide.
  return SettleFromTie(store, p, read, keys, grown, self);
}

}  // namespace

base::Status PrepareCopies(sqlite::Reader store, const agents::Agent& agent,
                           const ImportOptions& options, PreparedTranscript& p) {
  CopiesRead read;
  read.SessionID = p.Parsed.Session.ID;
  // Written as it was read: cut now, if its read left that for later.
  auto as_read = [&] {
    CutPrepared(p);
    p.Copies = std::move(read);
    return base::Ok();
  };
  const copies::CopyKind kind = FileKind(options, p.Plan);
  if (read.SessionID.empty() || ReplacesWhole(options, kind)) {
    return as_read();
  }
  // Planned on a state the caller keeps that the archive's no longer is
  // (a union of another copy moved it since): the write cannot hold (as
  // PlanHolds tells), and is planned again on the archive's state. A union
  // made now would be made for nothing.
  if (!p.Plan.Replace && p.Plan.TrackedSession && p.Plan.Seen && options.ImportState &&
      !SameState(p.Plan.Seen, options.ImportState)) {
    return as_read();
  }
  const std::string session_id = read.SessionID;
  TRY(ReadCopies(store, agent, options, session_id, read));
  if (!read.Stored) {
    return as_read();
  }
  const std::string self = SourceFileIdentity(options.Path);
  // Rows an earlier restore wrote from a copy it did not keep as a file
  // (or that an older release wrote) are a copy of their own.
  bool restored_file = kind == copies::CopyKind::RestoredCopy;
  const bool restored = HoldsRestoredCopy(*read.Stored);
  if (read.Others.empty() && (!restored || restored_file)) {
    return as_read();
  }
  if (kind == copies::CopyKind::AgentFile && !restored && !p.Plan.Replace) {
    // Tried on a copy of what was read: a try that cannot settle leaves the
    // whole union the copies as read.
    CopiesRead tried = read;
    if (TRY(PrepareFromTails(store, options, p, tried))) return base::Ok();
  }
  if (kind == copies::CopyKind::AgentFile && !restored &&
      TRY(SameAsItsOneCopy(store, agent, p, read, options.Path))) {
    read.Derived = true;
    read.Whole = true;
    read.Merged = true;
    read.Duplicates = static_cast<int64_t>(p.Parsed.Messages.size());
    p.Parsed.Messages.clear();
    p.Parsed.Events.clear();
    p.Parsed.Session.MessageCount = read.Stored->MessageCount;
    p.Parsed.Session.EventCount = read.Stored->EventCount;
    p.Plan.Replace = false;
    p.Plan.ResumeOffset = 0;
    p.Plan.LastMessage.reset();
    p.Plan.TrackedSession = read.Stored;
    p.Plan.StoredMessageCount = read.Stored->MessageCount;
    p.Plan.StoredEventCount = read.Stored->EventCount;
    p.Chunks = CutParsed(p.Parsed);
    p.Uncut = false;
    p.Copies = std::move(read);
    return base::Ok();
  }

  // The other files are parsed on threads of their own while this one is
  // read again (a copy of a long session costs a parse of its own each
  // pass); each is taken below in its turn and judged as before, so what
  // is made of them is what one read after another makes.
  std::map<size_t, std::future<base::Result<PreparedTranscript>>> early;
  {
    std::set<std::string> identities = {self};
    for (size_t i = 0; i < read.Others.size() && early.size() < kCopiesAtOnce; ++i) {
      const sqlite::ImportState& s = read.Others[i];
      if (s.Kind == copies::CopyKind::PulledCopy) continue;
      const agents::Agent* copy_agent = agents::Find(s.SourceType);
      if (copy_agent == nullptr || !TakesFileRoute(*copy_agent)) continue;
      auto info = base::Stat(s.SourcePath);
      if (!info || !ReadsToEnd(*info)) continue;
      if (!identities.insert(SourceFileIdentity(s.SourcePath)).second) continue;
      early.emplace(i, std::async(std::launch::async | std::launch::deferred,
                                  [copy_options = CopyOptions(options, s), copy_agent] {
                                    return PrepareTranscript(
                                        copy_options, *copy_agent,
                                        ParserVersionForPath(copy_agent->Word, copy_options.Path),
                                        FullParsePlan(), /*cut=*/false);
                                  }));
    }
  }

  // Read whole, as every other copy is: a resume's rows are numbered after
  // rows that other copies may hold as well.
  if (!p.Plan.Replace) {
    ImportPlan whole = FullParsePlan();
    whole.TrackedSession = read.Stored;
    whole.Seen = p.Plan.Seen;
    // Its chunks are cut once, from the union.
    p = TRY(PrepareTranscript(options, agent, ParserVersionForPath(agent.Word, options.Path),
                              std::move(whole), /*cut=*/false));
    if (p.Parsed.Session.ID != session_id) {
      parsers::RekeySession(p.Parsed, p.Parsed.Session.ID, session_id, /*require_colon=*/false);
      p.Parsed.Session.ID = session_id;
    }
  }

  // This file is the first copy: the union's counts of it are at 0.
  std::vector<copies::Copy> copies;
  copies.push_back({.Name = fmt::format("{}\x1f{}", agent.Word, self),
                    .SessionID = session_id,
                    .Messages = std::move(p.Parsed.Messages),
                    .Events = std::move(p.Parsed.Events)});
  bool keep_stored = false;
  std::set<std::string> files = {self};
  // The copy is gone: what it alone held goes with it. Its state stays,
  // marked by the commit, so that the session's ids stay with the copies
  // left.
  std::vector<sqlite::ImportState> went;
  auto mark_gone = [&](const sqlite::ImportState& s) {
    if (s.Watermark != kCopyGone) read.Gone.push_back(s);
    went.push_back(s);
  };
  for (size_t i = 0; i < read.Others.size(); ++i) {
    const sqlite::ImportState& s = read.Others[i];
    if (s.Kind == copies::CopyKind::PulledCopy) {
      auto info = base::Stat(s.SourcePath);
      if (!info && base::Is(info.error(), base::ErrNotExist)) {
        mark_gone(s);
        continue;
      }
      auto pulled = info && ReadsToEnd(*info) ? copies::ReadPulledCopy(s.SourcePath, session_id)
                                              : base::Result<std::vector<schema::Message>>(
                                                    base::Fail(base::NewError("not a file")));
      if (!pulled) {
        keep_stored = true;  // unreadable: the rows it gave stay
        continue;
      }
      // Last of all: a captured text comes before the cloud's redacted one.
      copies.push_back({.Name = fmt::format("\x7fpulled\x1f{}", s.SourcePath),
                        .SessionID = session_id,
                        .Messages = std::move(*pulled),
                        .Events = {},
                        .Stored = false,
                        .Pulled = true});
      continue;
    }
    const agents::Agent* copy_agent = agents::Find(s.SourceType);
    if (copy_agent == nullptr || !TakesFileRoute(*copy_agent)) {
      keep_stored = true;
      continue;
    }
    auto info = base::Stat(s.SourcePath);
    if (!info) {
      if (!base::Is(info.error(), base::ErrNotExist)) {
        keep_stored = true;  // not readable now, not gone
        continue;
      }
      mark_gone(s);
      continue;
    }
    if (!ReadsToEnd(*info)) {
      keep_stored = true;  // not read: its rows stay until it is a file again
      continue;
    }
    // One file under two names is one copy.
    const std::string identity = SourceFileIdentity(s.SourcePath);
    if (!files.insert(identity).second) continue;
    auto ahead = early.find(i);
    auto copy = ahead != early.end()
                    ? ahead->second.get()
                    : PrepareTranscript(CopyOptions(options, s), *copy_agent,
                                        ParserVersionForPath(copy_agent->Word, s.SourcePath),
                                        FullParsePlan(), /*cut=*/false);
    if (!copy || copy->Parsed.Session.ID.empty()) {
      keep_stored = true;  // unreadable now: its rows stay until it reads again
      continue;
    }
    parsers::ParsedSession& parsed = copy->Parsed;
    const bool restored_copy = s.Kind == copies::CopyKind::RestoredCopy;
    if (parsed.Session.ID != session_id) {
      // The session under an id it was adopted from (the agent's own id is
      // the same), or a restored copy, is read under this session's id; a
      // file that now holds another session is no copy of this one, and
      // what only it held goes.
      const std::string& own = parsed.Session.SourceSessionID;
      if (!restored_copy && (own.empty() || own != read.Stored->SourceSessionID)) continue;
      parsers::RekeySession(parsed, parsed.Session.ID, session_id, /*require_colon=*/false);
      parsed.Session.ID = session_id;
    }
    restored_file = restored_file || restored_copy;
    // Read as far as this: its state moves there with the union.
    sqlite::ImportState advanced = s;
    advanced.ParserVersion = parsed.ParserVersion;
    advanced.ParseOffset = parsed.ParseOffset;
    advanced.PrefixHash = copy->PrefixHash;
    read.Advanced.push_back(std::move(advanced));
    // The session spans the times of every copy, as a read of one after
    // another leaves it.
    schema::Session& session = p.Parsed.Session;
    const schema::Session& other = parsed.Session;
    if (!other.StartedAt.IsZero() &&
        (session.StartedAt.IsZero() || other.StartedAt.Before(session.StartedAt))) {
      session.StartedAt = other.StartedAt;
    }
    if (other.UpdatedAt.After(session.UpdatedAt)) session.UpdatedAt = other.UpdatedAt;
    copies.push_back({.Name = fmt::format("{}\x1f{}", copy_agent->Word, identity),
                      .SessionID = session_id,
                      .Messages = std::move(parsed.Messages),
                      .Events = std::move(parsed.Events)});
  }
  if (restored && !restored_file) keep_stored = true;

  std::vector<schema::Message> stored_messages = TRY(StoredMessages(store, session_id));
  std::vector<schema::Event> stored_events =
      TRY(sqlite::ListSessionEventsAsStored(store, session_id));
  if (keep_stored) copies.push_back(StoredCopy(session_id, stored_messages, stored_events));
  // The ids this file's own read gives its rows, while it is the only copy.
  std::vector<std::pair<std::string, int64_t>> own_messages;
  std::vector<std::string> own_events;
  const bool alone = copies.size() == 1 && !went.empty();
  if (alone) {
    own_messages.reserve(copies.front().Messages.size());
    for (const schema::Message& m : copies.front().Messages) own_messages.emplace_back(m.ID, m.Seq);
    own_events.reserve(copies.front().Events.size());
    for (const schema::Event& e : copies.front().Events) own_events.push_back(e.ID);
  }
  const size_t united = copies.size();
  copies::United u = copies::Unite(session_id, std::move(copies), stored_messages);
  if (alone) {
    // The session is then what a read of this file alone makes of it, ids
    // included: the copies that went keep nothing of it, and a resume of
    // this file numbers its rows as the union would.
    bool same = u.Messages.size() == own_messages.size() && u.Events.size() == own_events.size();
    for (size_t i = 0; same && i < own_messages.size(); ++i) {
      same =
          u.Messages[i].ID == own_messages[i].first && u.Messages[i].Seq == own_messages[i].second;
    }
    for (size_t i = 0; same && i < own_events.size(); ++i) same = u.Events[i].ID == own_events[i];
    if (same) read.Detach = std::move(went);
  }

  return SettleWholeUnion(store, p, read, u, stored_messages, stored_events, united, 0,
                          /*whole=*/true);
}

base::Result<bool> CopiesHold(sqlite::Tx& tx, const agents::Agent& agent,
                              const ImportOptions& options, const PreparedTranscript& p) {
  if (!p.Copies || p.Copies->SessionID.empty() || ReplacesWhole(options, FileKind(options, p.Plan)))
    return true;
  CopiesRead now;
  TRY(ReadCopies(tx, agent, options, p.Copies->SessionID, now));
  const CopiesRead& then = *p.Copies;
  if (!SameStoredSession(now.Stored, then.Stored)) return false;
  if (now.Others.size() != then.Others.size()) return false;
  for (size_t i = 0; i < now.Others.size(); ++i) {
    if (!SameCopyState(now.Others[i], then.Others[i])) return false;
  }
  return true;
}

base::Status WriteCopyStates(sqlite::Tx& tx, const PreparedTranscript& p, ImportResult& note) {
  if (!p.Copies) return base::Ok();  // no session read
  auto mark = [&](const sqlite::ImportState& s, bool detach) -> base::Status {
    sqlite::ImportState gone = s;
    gone.Watermark = std::string(kCopyGone);
    gone.ParseOffset = 0;
    gone.PrefixHash.clear();
    gone.LastImportedAt = {};
    // Holding no session, the file put back is read as a new one, and
    // united with this one then.
    if (detach) gone.SessionID.clear();
    return sqlite::UpsertImportState(tx, gone);
  };
  for (const sqlite::ImportState& s : p.Copies->Gone) TRY(mark(s, false));
  for (const sqlite::ImportState& s : p.Copies->Detach) TRY(mark(s, true));
  for (const sqlite::ImportState& s : p.Copies->Advanced) TRY(sqlite::UpsertImportState(tx, s));
  note.Replace = p.Copies->Whole;
  note.Merged = p.Copies->Merged;
  note.Messages = p.Copies->Messages;
  note.Duplicates = p.Copies->Duplicates;
  return base::Ok();
}

base::Status UniteSessionCopies(sqlite::Reader store, std::string order,
                                parsers::ParsedSession& parsed, std::vector<SessionCopyRows> others,
                                bool keep_stored) {
  const std::string session_id = parsed.Session.ID;
  std::vector<copies::Copy> copies;
  copies.push_back({.Name = std::move(order),
                    .SessionID = session_id,
                    .Messages = std::move(parsed.Messages),
                    .Events = std::move(parsed.Events)});
  for (SessionCopyRows& o : others) {
    copies.push_back({.Name = std::move(o.Order),
                      .SessionID = session_id,
                      .Messages = std::move(o.Messages),
                      .Events = std::move(o.Events)});
  }
  std::vector<schema::Message> stored_messages = TRY(sqlite::ListMessages(store, session_id));
  if (keep_stored) {
    std::vector<schema::Event> events = TRY(sqlite::ListSessionEventsAsStored(store, session_id));
    std::sort(events.begin(), events.end(),
              [](const schema::Event& a, const schema::Event& b) { return a.ID < b.ID; });
    copies.push_back({.Name = "",
                      .SessionID = session_id,
                      .Messages = stored_messages,
                      .Events = std::move(events),
                      .Stored = true});
  }
  copies::United u = copies::Unite(session_id, std::move(copies), stored_messages);
  parsed.Messages = std::move(u.Messages);
  parsed.Events = std::move(u.Events);
  parsed.MessageMetadataUpdates.clear();
  parsed.Session.MessageCount = static_cast<int64_t>(parsed.Messages.size());
  parsed.Session.EventCount = static_cast<int64_t>(parsed.Events.size());
  return base::Ok();
}

base::Status RecordUnion(sqlite::Tx& tx, const PreparedTranscript& p) {
  if (!p.Copies || !p.Copies->Derived || p.Copies->SessionID.empty()) return base::Ok();
  const std::string& id = p.Copies->SessionID;
  auto session = TRY(sqlite::IfFound(sqlite::GetSession(tx, id)));
  if (!session) return base::Ok();
  sqlite::SessionImportDigest record;
  record.SessionID = id;
  record.SourceType = std::string(p.Copies->Disagree ? kWholeUnionRecord : kUnionRecord);
  record.Digest = UnionDigest(TRY(sqlite::ListImportStatesOfSession(tx, id)), *session);
  record.Messages = session->MessageCount;
  record.Events = session->EventCount;
  return sqlite::RecordSessionImportDigest(tx, record);
}

}  // namespace strovia::importer::internal
