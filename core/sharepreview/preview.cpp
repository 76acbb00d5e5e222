/*
 * Turns one stored session into a redacted bundle and a list of blocking findings. Preview loads
 * the session's rows, narrows them to the range, scans, merges the scan with the stored findings
 * and writes back the changes; only then does it apply the draft edits and build the views. The
 * helpers above it filter rows or copy them into views, and the message and chunk helpers share
 * one KnownSecrets loaded for the session. Nothing is kept between calls except what goes into the
 * store.
 */
#include "core/base/text.h"
#include "core/sharepreview/internal.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sharepreview {

const base::Error ErrPreviewBlocked =
    base::NewSentinel("share preview blocked by unacknowledged redactions");

namespace {

using namespace internal;

// Preview reads up to this many chunks of the session.
constexpr int64_t kChunkLimit = 1'000'000;

// Preview passes no context to the store or the scan, so it polls here twice: before the first
// read and right before the findings are written.
base::Status CheckContext(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return base::Ok();
}

std::vector<schema::Message> FilterMessages(std::vector<schema::Message> messages,
                                            const MessageRange& range) {
  if (!range.Applied) return messages;
  std::erase_if(messages, [&](const schema::Message& m) { return !range.Includes(m.Seq); });
  return messages;
}

// Both ends must lie in the range, because a chunk's text can span several messages. With range
// 2-3, a chunk over messages 1-2 is dropped, or it would carry message 1 into the share.
std::vector<schema::Chunk> FilterChunks(const std::vector<schema::Chunk>& chunks,
                                        const MessageRange& range) {
  if (!range.Applied) return chunks;
  std::vector<schema::Chunk> out;
  for (const schema::Chunk& c : chunks) {
    if (range.Includes(c.MsgStart) && range.Includes(c.MsgEnd)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RedactedList(const std::vector<std::string>& list,
                                      const redact::KnownSecrets& known) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(known.Redact(s));
  return out;
}

// CanonicalID is the one text field here that keeps the stored value, so it can still contain a
// secret.
MessageView MakeMessageView(const schema::Message& m, const redact::KnownSecrets& known) {
  return MessageView{
      .ID = known.Redact(m.ID),
      .Seq = m.Seq,
      .Role = known.Redact(m.Role),
      .Text = known.Redact(m.Text),
      .CreatedAt = FormatTime(m.CreatedAt),
      .CanonicalID = m.ID,
  };
}

ChunkView MakeChunkView(const schema::Chunk& c, const redact::KnownSecrets& known) {
  return ChunkView{
      .ID = known.Redact(c.ID),
      .Type = c.Type,
      .Text = known.Redact(c.Text),
      .MsgStart = c.MsgStart,
      .MsgEnd = c.MsgEnd,
      .Symbols = RedactedList(c.Symbols, known),
      .Files = RedactedList(c.FilePaths, known),
      .Commands = RedactedList(c.Commands, known),
  };
}

RedactionView MakeRedactionView(const schema::RedactionFinding& f) {
  return RedactionView{
      .ID = f.ID,
      .RuleID = f.RuleID,
      .Severity = f.Severity,
      .Status = f.Status,
      .ChunkID = f.ChunkID,
      .CreatedAt = FormatTime(f.CreatedAt),
      .Metadata = SafeMetadata(f.Metadata, true),
  };
}

}  // namespace

base::Result<std::pair<PreviewResult, Bundle>> Preview(const base::Context& ctx,
                                                       sqlite::Store* store,
                                                       const PreviewOptions& options) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  if (base::TrimSpace(options.SessionID).empty()) {
    return base::Fail(base::NewError("session id is required"));
  }
  const MessageRange& range = options.Range;
  if (range.Applied && range.End < range.Start) {
    return base::Fail(base::NewError("message range end must be greater than or equal to start"));
  }
  TRY(CheckContext(ctx));
  const base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::SystemClock();
  // This time only stamps the manifest. The scan below asks the clock again, so a caller's Now
  // does not change when findings are said to be created.
  const base::Time now = (options.Now.IsZero() ? clock.Now() : options.Now).UTC();

  const schema::Session session = TRY(store->GetSession(options.SessionID));
  const redact::Scanner scanner = TRY(redact::NewScannerForLevel("standard"));
  const redact::KnownSecrets known = TRY(sqlite::SessionSecrets(*store, session.ID));

  std::vector<schema::Message> messages = TRY(store->ListMessages(session.ID));
  // The unfiltered chunks are kept beside the filtered ones: a finding may name a chunk that
  // reaches outside the range, and the scan and the range checks on findings need to see it.
  const std::vector<schema::Chunk> all_chunks =
      TRY(sqlite::ListChunks(*store, session.ID, kChunkLimit));
  const std::vector<sqlite::RedactionReview> stored =
      TRY(sqlite::ListRedactionFindingsForSession(*store, session.ID));
  messages = FilterMessages(std::move(messages), range);
  std::vector<schema::Chunk> chunks = FilterChunks(all_chunks, range);

  // The messages are already filtered, so a preview of a range scans only the messages inside it.
  const std::vector<schema::RedactionFinding> current =
      ScanCurrentFindings(messages, all_chunks, scanner, session, clock.Now(), known);
  Reconciled reconciled = ReconcileFindings(current, stored);
  TRY(CheckContext(ctx));
  // Stored before the draft edits are applied, so a bad edit cannot lose what the scan found.
  if (!reconciled.to_store.empty())
    TRY(sqlite::UpsertRedactionFindings(*store, reconciled.to_store));

  PreviewResult result;
  // Worked out without the draft edits: leaving a message out of the share does not lift its
  // blocker.
  result.Blockers = BlockingFindings(reconciled.findings, all_chunks, range);

  std::vector<MessageView> views;
  views.reserve(messages.size());
  for (const schema::Message& m : messages) views.push_back(MakeMessageView(m, known));
  Drafted drafted = TRY(ApplyDraftEdits(std::move(views), options.DraftEdits));

  Bundle bundle;
  bundle.Messages = std::move(drafted.views);
  // Gets the messages as they were before the edits, since the excluded ones are gone from the
  // drafted views.
  std::vector<schema::Chunk> kept =
      FilterChunksForExcludedMessages(std::move(chunks), messages, drafted.excluded);
  TRY(store->RedactChunks(kept));
  for (const schema::Chunk& c : kept) bundle.Chunks.push_back(MakeChunkView(c, known));
  for (const schema::RedactionFinding& f : reconciled.findings) {
    if (!FindingInRange(all_chunks, range, f)) continue;
    if (FindingInExcludedMessage(messages, all_chunks, drafted.excluded, f)) continue;
    bundle.Redactions.push_back(MakeRedactionView(f));
  }

  bundle.Session = MakeSessionView(session, known);
  // Filled last because the counts describe the finished bundle, and Title is read from the
  // session view set just above.
  bundle.Manifest = Manifest{
      .SchemaVersion = std::string(kSchemaVersion),
      .GeneratedAt = now,
      .SessionID = session.ID,
      .Title = bundle.Session.Title,
      .Source = session.SourceType,
      .Range = range,
      .Messages = static_cast<int64_t>(bundle.Messages.size()),
      .Chunks = static_cast<int64_t>(bundle.Chunks.size()),
      .RedactionFindings = static_cast<int64_t>(bundle.Redactions.size()),
      .PublicLinkCreated = false,
  };
  result.Manifest = bundle.Manifest;
  return std::pair{std::move(result), std::move(bundle)};
}

}  // namespace strovia::sharepreview
