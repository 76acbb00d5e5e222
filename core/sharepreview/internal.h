// The steps of a share preview, shared by the package's files and tests.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/redact/known_secrets.h"
#include "core/redact/redact.h"
#include "core/schema/schema.h"
#include "core/sharepreview/sharepreview.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sharepreview::internal {

// ---- texts and times (views.cpp) ----

// UTC RFC 3339 to whole seconds ("2025-03-01T09:30:00Z"); "" for the zero time.
std::string FormatTime(const base::Time& t);
// The title when it is not blank, else the source session id; unredacted.
std::string TitleForSession(const schema::Session& session);
SessionView MakeSessionView(const schema::Session& session, const redact::KnownSecrets& known);

// ---- findings (findings.cpp) ----

// SHA-256 hex of text[start, end); "" when the span does not fit the text.
std::string ShareValueHash(std::string_view text, schema::TextSpan span);

// The findings of the title, the source session id and each message's id,
// role and text, in that order, created at `now` (UTC). Chunk ids come from
// the complete chunk list. Then each place a field holds a value of `known`
// (a secret found elsewhere in the session) that its own scan did not
// find: such a repeat is listed right after the finding it repeats (the
// first with the same value), whose id its metadata "repeats" names, with
// the id of its field's findings followed by "repeat:" and its number.
std::vector<schema::RedactionFinding> ScanCurrentFindings(
    const std::vector<schema::Message>& messages, const std::vector<schema::Chunk>& chunks,
    const redact::Scanner& scanner, const schema::Session& session, const base::Time& now,
    const redact::KnownSecrets& known = {});

struct Reconciled {
  std::vector<schema::RedactionFinding> findings;  // the current ones, with their status
  std::vector<schema::RedactionFinding> to_store;  // status "detected"
};
Reconciled ReconcileFindings(const std::vector<schema::RedactionFinding>& current,
                             const std::vector<sqlite::RedactionReview>& stored);

bool FindingInRange(const std::vector<schema::Chunk>& chunks, const MessageRange& range,
                    const schema::RedactionFinding& finding);
std::vector<Blocker> BlockingFindings(const std::vector<schema::RedactionFinding>& findings,
                                      const std::vector<schema::Chunk>& chunks,
                                      const MessageRange& range);
bool FindingInExcludedMessage(const std::vector<schema::Message>& kept,
                              const std::vector<schema::Chunk>& chunks,
                              const std::set<std::string>& excluded,
                              const schema::RedactionFinding& finding);
// At most "message_seq", "message_id", "chunk_id" and "repeats", non-blank values
// trimmed, and redacted when `redacted` holds.
schema::StringMap SafeMetadata(const schema::StringMap& metadata, bool redacted);

// ---- draft edits (draft.cpp) ----

// The byte offset of a UTF-16 code unit offset into UTF-8 text (an invalid
// byte counts as one unit).
base::Result<size_t> Utf16OffsetToByte(std::string_view text, int64_t offset);
base::Result<std::string> RedactSelection(std::string_view text, int64_t start, int64_t end);

struct Drafted {
  std::vector<MessageView> views;
  std::set<std::string> excluded;  // stored message ids
};
base::Result<Drafted> ApplyDraftEdits(std::vector<MessageView> views,
                                      const std::vector<DraftEdit>& edits);

// The chunks that cover no kept message whose stored id is excluded.
std::vector<schema::Chunk> FilterChunksForExcludedMessages(std::vector<schema::Chunk> chunks,
                                                           const std::vector<schema::Message>& kept,
                                                           const std::set<std::string>& excluded);

// ---- the page (page.cpp) ----

// The text escaped for HTML element content and attribute values.
std::string EscapeHTML(std::string_view text);
std::string RenderPage(const Bundle& bundle);

}  // namespace strovia::sharepreview::internal
