// Share findings: what the current scan finds, reconciled with what the
// archive already holds, and which of them block or show in a preview.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/sharepreview/internal.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::sharepreview::internal {
namespace {

constexpr std::string_view kDetected = schema::kRedactionDetected;

std::string_view MetadataValue(const schema::StringMap& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<int64_t> MessageSeq(const schema::RedactionFinding& finding) {
  return base::ParseInt(base::TrimSpace(MetadataValue(finding.Metadata, "message_seq")));
}

// Finds the first chunk of a list that covers a sequence number. The
// store's list is ordered by msgStart: the chunks that start at or before a
// number form a prefix, and the first of them that ends at or after it is
// where the running maximum of msgEnd first reaches it, so each lookup is a
// binary search instead of a walk over every chunk. Any other order is
// walked.
class ChunkCover {
 public:
  explicit ChunkCover(const std::vector<schema::Chunk>& chunks) : chunks_(chunks) {
    sorted_ = std::is_sorted(chunks.begin(), chunks.end(),
                             [](const auto& a, const auto& b) { return a.MsgStart < b.MsgStart; });
    if (!sorted_) return;
    max_end_.reserve(chunks.size());
    for (const schema::Chunk& c : chunks) {
      max_end_.push_back(max_end_.empty() ? c.MsgEnd : std::max(max_end_.back(), c.MsgEnd));
    }
  }

  // "" when no chunk covers seq.
  std::string FirstCovering(int64_t seq) const {
    if (!sorted_) {
      for (const schema::Chunk& c : chunks_) {
        if (c.MsgStart <= seq && seq <= c.MsgEnd) return c.ID;
      }
      return "";
    }
    const auto at = std::lower_bound(max_end_.begin(), max_end_.end(), seq);
    if (at == max_end_.end()) return "";
    const schema::Chunk& c = chunks_[static_cast<size_t>(at - max_end_.begin())];
    return c.MsgStart <= seq ? c.ID : "";
  }

 private:
  const std::vector<schema::Chunk>& chunks_;
  bool sorted_ = false;
  std::vector<int64_t> max_end_;
};

// One scanned field: the id is `id_prefix` followed by the finding's
// position within this field's scan.
struct FieldScan {
  std::string id_prefix;
  std::string_view field;
  std::string_view text;
  std::string chunk_id;
  const schema::Message* message = nullptr;  // null for session fields
};

schema::RedactionFinding ShareFinding(const FieldScan& scan, const std::string& id,
                                      const redact::Finding& found, const schema::Session& session,
                                      const base::Time& now) {
  schema::RedactionFinding f;
  f.ID = id;
  f.SessionID = session.ID;
  f.ChunkID = scan.chunk_id;
  f.RuleID = found.RuleID;
  f.Severity = found.Severity;
  f.Span = found.Span;
  f.Status = std::string(kDetected);
  f.CreatedAt = now;
  f.Metadata["field"] = std::string(scan.field);
  f.Metadata["value_hash"] = ShareValueHash(scan.text, found.Span);
  if (scan.message != nullptr) {
    f.Metadata["message_id"] = scan.message->ID;
    f.Metadata["message_seq"] = std::to_string(scan.message->Seq);
  }
  return f;
}

// The places `scan` holds a known value that its own findings do not
// cover.
std::vector<redact::Finding> Repeats(const redact::KnownSecrets& known, const FieldScan& scan,
                                     const std::vector<redact::Finding>& own) {
  std::vector<redact::Finding> out;
  for (const redact::Finding& r : known.With(scan.text, {})) {
    bool covered = false;
    for (const redact::Finding& f : own) {
      covered = covered || (f.Span.Start < r.Span.End && r.Span.Start < f.Span.End);
    }
    if (!covered) out.push_back(r);
  }
  return out;
}

void AppendFieldFindings(const redact::Scanner& scanner, const FieldScan& scan,
                         const schema::Session& session, const base::Time& now,
                         std::vector<schema::RedactionFinding>& out,
                         std::vector<std::vector<redact::Finding>>& scanned) {
  const std::vector<redact::Finding>& found = scanned.emplace_back(scanner.Scan(scan.text));
  for (size_t i = 0; i < found.size(); ++i) {
    out.push_back(
        ShareFinding(scan, fmt::format("{}{:02d}", scan.id_prefix, i), found[i], session, now));
  }
}

}  // namespace

std::string ShareValueHash(std::string_view text, schema::TextSpan span) {
  if (span.Start < 0 || span.Start >= span.End || span.End > static_cast<int64_t>(text.size())) {
    return "";
  }
  return base::HexEncode(base::Sha256(
      text.substr(static_cast<size_t>(span.Start), static_cast<size_t>(span.End - span.Start))));
}

std::vector<schema::RedactionFinding> ScanCurrentFindings(
    const std::vector<schema::Message>& messages, const std::vector<schema::Chunk>& chunks,
    const redact::Scanner& scanner, const schema::Session& session, const base::Time& now,
    const redact::KnownSecrets& known) {
  const base::Time at = now.UTC();
  const std::string title = TitleForSession(session);
  std::vector<FieldScan> fields = {
      {.id_prefix = session.ID + ":redaction:share:title:",
       .field = "title",
       .text = title,
       .chunk_id = "",
       .message = nullptr},
      {.id_prefix = session.ID + ":redaction:share:source_session_id:",
       .field = "source_session_id",
       .text = session.SourceSessionID,
       .chunk_id = "",
       .message = nullptr},
  };
  const ChunkCover cover(chunks);
  for (const schema::Message& m : messages) {
    const std::string chunk_id = cover.FirstCovering(m.Seq);
    const std::string seq = fmt::format("{:04d}", m.Seq);
    fields.push_back(
        {.id_prefix = fmt::format("{}:redaction:share:{}:message_id:", session.ID, seq),
         .field = "message_id",
         .text = m.ID,
         .chunk_id = chunk_id,
         .message = &m});
    fields.push_back(
        {.id_prefix = fmt::format("{}:redaction:share:{}:message_role:", session.ID, seq),
         .field = "message_role",
         .text = m.Role,
         .chunk_id = chunk_id,
         .message = &m});
    fields.push_back({.id_prefix = fmt::format("{}:redaction:{}:", session.ID, seq),
                      .field = "message_text",
                      .text = m.Text,
                      .chunk_id = chunk_id,
                      .message = &m});
  }
  std::vector<schema::RedactionFinding> out;
  std::vector<std::vector<redact::Finding>> scanned;
  scanned.reserve(fields.size());
  for (const FieldScan& scan : fields)
    AppendFieldFindings(scanner, scan, session, at, out, scanned);
  if (known.empty()) return out;

  // Each repeat goes under the first finding of its value; one whose value
  // no finding here holds (found outside the range, or in a chunk alone)
  // goes last.
  std::map<std::string, size_t, std::less<>> first_of_value;
  for (size_t i = 0; i < out.size(); ++i) {
    first_of_value.emplace(out[i].Metadata["value_hash"], i);
  }
  std::vector<std::vector<schema::RedactionFinding>> under(out.size() + 1);
  for (size_t k = 0; k < fields.size(); ++k) {
    const std::vector<redact::Finding> repeats = Repeats(known, fields[k], scanned[k]);
    for (size_t i = 0; i < repeats.size(); ++i) {
      schema::RedactionFinding f =
          ShareFinding(fields[k], fmt::format("{}repeat:{:02d}", fields[k].id_prefix, i),
                       repeats[i], session, at);
      size_t slot = out.size();
      if (auto it = first_of_value.find(f.Metadata["value_hash"]); it != first_of_value.end()) {
        slot = it->second;
        f.Metadata["repeats"] = out[slot].ID;
      }
      under[slot].push_back(std::move(f));
    }
  }
  std::vector<schema::RedactionFinding> listed;
  listed.reserve(out.size());
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i < out.size()) listed.push_back(std::move(out[i]));
    for (schema::RedactionFinding& f : under[i]) listed.push_back(std::move(f));
  }
  return listed;
}

Reconciled ReconcileFindings(const std::vector<schema::RedactionFinding>& current,
                             const std::vector<sqlite::RedactionReview>& stored) {
  std::map<std::string_view, const sqlite::RedactionReview*> by_id;
  for (const sqlite::RedactionReview& r : stored) by_id.emplace(r.ID, &r);

  Reconciled out;
  out.findings.reserve(current.size());
  for (const schema::RedactionFinding& f : current) {
    const sqlite::RedactionReview* prior = nullptr;
    if (auto it = by_id.find(f.ID); it != by_id.end()) prior = it->second;
    const std::string_view hash = MetadataValue(f.Metadata, "value_hash");
    const bool same = prior != nullptr && prior->RuleID == f.RuleID &&
                      prior->Span.Start == f.Span.Start && prior->Span.End == f.Span.End &&
                      !hash.empty() && MetadataValue(prior->Metadata, "value_hash") == hash;

    schema::RedactionFinding reconciled = f;
    if (same && prior->Status != schema::kRedactionPurged) {
      // Acknowledged (or still detected) over the same bytes: keep its word.
      reconciled.Status = prior->Status;
    } else {
      reconciled.Status = std::string(kDetected);
      out.to_store.push_back(reconciled);
    }
    out.findings.push_back(std::move(reconciled));
  }
  return out;
}

bool FindingInRange(const std::vector<schema::Chunk>& chunks, const MessageRange& range,
                    const schema::RedactionFinding& finding) {
  if (!range.Applied) return true;
  if (std::optional<int64_t> seq = MessageSeq(finding)) return range.Includes(*seq);
  for (const schema::Chunk& c : chunks) {
    if (c.ID == finding.ChunkID) return range.Overlaps(c.MsgStart, c.MsgEnd);
  }
  return true;
}

std::vector<Blocker> BlockingFindings(const std::vector<schema::RedactionFinding>& findings,
                                      const std::vector<schema::Chunk>& chunks,
                                      const MessageRange& range) {
  std::vector<Blocker> out;
  for (const schema::RedactionFinding& f : findings) {
    if (!FindingInRange(chunks, range, f) || f.Status != kDetected) continue;
    if (f.Severity != schema::kSeverityHigh && f.Severity != schema::kSeverityCritical) continue;
    out.push_back(Blocker{
        .ID = f.ID,
        .RuleID = f.RuleID,
        .Severity = f.Severity,
        .Status = f.Status,
        .Message = std::string(base::TrimSpace(MetadataValue(f.Metadata, "message_seq"))),
    });
  }
  return out;
}

bool FindingInExcludedMessage(const std::vector<schema::Message>& kept,
                              const std::vector<schema::Chunk>& chunks,
                              const std::set<std::string>& excluded,
                              const schema::RedactionFinding& finding) {
  const std::string_view message_id =
      base::TrimSpace(MetadataValue(finding.Metadata, "message_id"));
  if (!message_id.empty()) return excluded.contains(std::string(message_id));
  if (std::optional<int64_t> seq = MessageSeq(finding)) {
    for (const schema::Message& m : kept) {
      if (m.Seq == *seq) return excluded.contains(m.ID);
    }
  }
  for (const schema::Chunk& c : chunks) {
    if (c.ID != finding.ChunkID) continue;
    for (const schema::Message& m : kept) {
      if (c.MsgStart <= m.Seq && m.Seq <= c.MsgEnd && excluded.contains(m.ID)) return true;
    }
  }
  return false;
}

schema::StringMap SafeMetadata(const schema::StringMap& metadata, bool redacted) {
  schema::StringMap out;
  for (const char* key : {"message_seq", "message_id", "chunk_id", "repeats"}) {
    const std::string_view value = base::TrimSpace(MetadataValue(metadata, key));
    if (value.empty()) continue;
    out[key] = redacted ? redact::RedactStandard(value) : std::string(value);
  }
  return out;
}

}  // namespace strovia::sharepreview::internal
