// The share preview builder: one archived session turned into a redacted
// share bundle that a person reviews before anything is published.
//
//   auto [result, bundle] = TRY(sharepreview::Preview(ctx, &store, {.SessionID = id}));
//   auto built = sharepreview::Build(ctx, &store, {.SessionID = id, .OutputDir = dir});
//
// Every text the bundle carries passes through the standard secret scanner.
// Each preview scans the session again and reconciles what it finds with the
// findings the archive already holds: a finding the user acknowledged stays
// acknowledged while its rule, span and bytes are unchanged; findings of
// severity "high" or "critical" still "detected" become blockers. Preview
// stores the new and changed findings in the archive; Build also writes
// "manifest.json", "session.json" and "index.html" into a directory.
// Nothing here talks to the cloud and no public link is ever created.
//
// Thread safety: the functions keep no state and may run concurrently; the
// store serialises their writes (two previews of one session store the same
// finding ids, and the later write wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"

namespace strovia::sharepreview {

inline constexpr std::string_view kSchemaVersion = "strovia-share-preview-v1";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kPageFileName = "index.html";

// "share preview blocked by unacknowledged redactions". Build's failure while
// blockers remain wraps it and carries the PreviewResult (manifest and
// blockers) as its payload: base::As<PreviewResult>(err).
extern const base::Error ErrPreviewBlocked;

// A draft edit's action; letter case matters.
using DraftAction = std::string;
// Leave the message out of the share.
inline constexpr std::string_view kExcludeMessage = "exclude_message";
// Replace a span of the message's shown text by "[REDACTED:manual]".
inline constexpr std::string_view kRedactSelection = "redact_selection";

struct DraftEdit {
  std::string MessageID;  // the shown (redacted) id of a MessageView
  DraftAction Action;
  // The selection in UTF-16 code units of the shown text, end exclusive.
  int64_t Start = 0;
  int64_t End = 0;
};

// An inclusive range of message sequence numbers; Applied false means the
// whole session, whatever the bounds say.
struct MessageRange {
  int64_t Start = 0;
  int64_t End = 0;
  bool Applied = false;

  bool Includes(int64_t seq) const { return Start <= seq && seq <= End; }
  bool Overlaps(int64_t first, int64_t last) const { return first <= End && last >= Start; }
};

// A finding that stops a build or a publish. Message is the finding's
// message sequence number as text, empty when it has none.
struct Blocker {
  std::string ID;
  std::string RuleID;
  std::string Severity;
  std::string Status;
  std::string Message;
};

struct Manifest {
  std::string SchemaVersion;  // always kSchemaVersion
  base::Time GeneratedAt;     // UTC
  std::string SessionID;      // as stored, not redacted
  std::string Title;          // redacted
  std::string Source;         // the session's source type
  MessageRange Range;         // as asked for
  int64_t Messages = 0;       // message views after the draft edits
  int64_t Chunks = 0;
  int64_t RedactionFindings = 0;
  bool PublicLinkCreated = false;  // always false
};

// Times in these views are UTC RFC 3339 to whole seconds, "" when unset.
struct SessionView {
  std::string ID;  // redacted
  std::string Title;
  std::string Source;
  std::string SourceSessionID;  // redacted
  std::string StartedAt;
  std::string UpdatedAt;
};

struct MessageView {
  std::string ID;  // redacted
  int64_t Seq = 0;
  std::string Role;  // redacted
  std::string Text;  // redacted, then shaped by the draft edits
  std::string CreatedAt;
  // The id as stored; never written to JSON (empty after decoding).
  std::string CanonicalID;
};

struct ChunkView {
  std::string ID;  // redacted
  std::string Type;
  std::string Text;  // redacted
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  // Each element redacted by itself.
  std::vector<std::string> Symbols;
  std::vector<std::string> Files;
  std::vector<std::string> Commands;
};

struct RedactionView {
  std::string ID;
  std::string RuleID;
  std::string Severity;
  std::string Status;
  std::string ChunkID;
  std::string CreatedAt;
  // At most "message_seq", "message_id" and "chunk_id", values redacted.
  schema::StringMap Metadata;
};

struct Bundle {
  sharepreview::Manifest Manifest;
  SessionView Session;
  std::vector<MessageView> Messages;  // written as null when empty
  std::vector<ChunkView> Chunks;
  std::vector<RedactionView> Redactions;
};

struct PreviewOptions {
  std::string SessionID{};  // required; used exactly as given
  // Required by Build (blank after trimming is refused); used untrimmed.
  std::string OutputDir{};
  MessageRange Range{};
  std::vector<DraftEdit> DraftEdits{};
  // The preview's time; the zero time means the clock's time.
  base::Time Now{};
  // Read for the preview's time when Now is zero and for the creation time
  // of the scanned findings; null means the system clock. Not owned.
  const base::Clock* Clock = nullptr;
};

struct PreviewResult {
  sharepreview::Manifest Manifest;
  std::vector<std::string> Files;  // written paths, in file order (Build only)
  std::vector<Blocker> Blockers;
};

// Reads "start-end" (blanks around either part allowed, decimal, a leading
// "+" accepted). A blank text gives a range that is not applied. Failures:
// "range must be start-end", "range start must be a non-negative integer",
// "range end must be a non-negative integer", "range end must be greater
// than or equal to start".
base::Result<MessageRange> ParseMessageRange(std::string_view text);

// Builds the bundle and its blockers and stores the new and changed findings
// of the scan (one transaction). Writes no files. Failures, before anything
// is read: "store is required", "session id is required", "message range end
// must be greater than or equal to start"; store failures (a missing session
// wraps sqlite::ErrNotFound) and draft-edit failures come back unchanged.
// Findings stored before a draft edit fails stay stored.
base::Result<std::pair<PreviewResult, Bundle>> Preview(const base::Context& ctx,
                                                       sqlite::Store* store,
                                                       const PreviewOptions& options);

// Preview, then the three files, each written privately (0600) to a ".tmp"
// sibling and renamed into place, in the output directory (created with
// missing parents, 0700; an existing one is used as it is). "output directory
// is required" comes first. While blockers remain nothing is created and the
// failure is "<ErrPreviewBlocked>: %d finding(s) require acknowledgement",
// carrying the result. A write failure leaves the files written before it.
base::Result<PreviewResult> Build(const base::Context& ctx, sqlite::Store* store,
                                  const PreviewOptions& options);

// ---- JSON layout of the records ----

constexpr auto JsonFields(const DraftEdit*) {
  return std::tuple{
      json::Field{"messageId", &DraftEdit::MessageID},
      json::Field{"action", &DraftEdit::Action},
      json::Field{"start", &DraftEdit::Start, json::kOmitEmpty},
      json::Field{"end", &DraftEdit::End, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const MessageRange*) {
  return std::tuple{
      json::Field{"start", &MessageRange::Start},
      json::Field{"end", &MessageRange::End},
      json::Field{"applied", &MessageRange::Applied},
  };
}

constexpr auto JsonFields(const Blocker*) {
  return std::tuple{
      json::Field{"id", &Blocker::ID},
      json::Field{"ruleId", &Blocker::RuleID},
      json::Field{"severity", &Blocker::Severity},
      json::Field{"status", &Blocker::Status},
      json::Field{"message", &Blocker::Message, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Manifest*) {
  using M = Manifest;
  return std::tuple{
      json::Field{"schemaVersion", &M::SchemaVersion},
      json::Field{"generatedAt", &M::GeneratedAt},
      json::Field{"sessionId", &M::SessionID},
      json::Field{"title", &M::Title},
      json::Field{"source", &M::Source},
      json::Field{"messageRange", &M::Range},
      json::Field{"messages", &M::Messages},
      json::Field{"chunks", &M::Chunks},
      json::Field{"redactionFindings", &M::RedactionFindings},
      json::Field{"publicLinkCreated", &M::PublicLinkCreated},
  };
}

constexpr auto JsonFields(const SessionView*) {
  using S = SessionView;
  return std::tuple{
      json::Field{"id", &S::ID},
      json::Field{"title", &S::Title},
      json::Field{"source", &S::Source},
      json::Field{"sourceSessionId", &S::SourceSessionID},
      json::Field{"startedAt", &S::StartedAt},
      json::Field{"updatedAt", &S::UpdatedAt},
  };
}

constexpr auto JsonFields(const MessageView*) {
  using M = MessageView;
  return std::tuple{
      json::Field{"id", &M::ID},
      json::Field{"seq", &M::Seq},
      json::Field{"role", &M::Role},
      json::Field{"text", &M::Text},
      json::Field{"createdAt", &M::CreatedAt},
  };
}
constexpr auto JsonLeftOut(const MessageView*) {
  return json::LeftOut{"the id as stored stays on this machine", &MessageView::CanonicalID};
}

constexpr auto JsonFields(const ChunkView*) {
  using C = ChunkView;
  return std::tuple{
      json::Field{"id", &C::ID},
      json::Field{"type", &C::Type},
      json::Field{"text", &C::Text},
      json::Field{"msgStart", &C::MsgStart},
      json::Field{"msgEnd", &C::MsgEnd},
      json::Field{"symbols", &C::Symbols, json::kOmitEmpty},
      json::Field{"files", &C::Files, json::kOmitEmpty},
      json::Field{"commands", &C::Commands, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const RedactionView*) {
  using R = RedactionView;
  return std::tuple{
      json::Field{"id", &R::ID},
      json::Field{"ruleId", &R::RuleID},
      json::Field{"severity", &R::Severity},
      json::Field{"status", &R::Status},
      json::Field{"chunkId", &R::ChunkID, json::kOmitEmpty},
      json::Field{"createdAt", &R::CreatedAt},
      json::Field{"metadata", &R::Metadata, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(const Bundle*) {
  using B = Bundle;
  return std::tuple{
      json::Field{"manifest", &B::Manifest},
      json::Field{"session", &B::Session},
      json::Field{"messages", &B::Messages, json::kNullWhenEmpty},
      json::Field{"chunks", &B::Chunks},
      json::Field{"redactions", &B::Redactions},
  };
}

}  // namespace strovia::sharepreview
