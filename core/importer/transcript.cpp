// The write of one transcript or memory file as a unit of the committer:
// prepared before the lock (planned, parsed, united with the session's
// other copies, cut, embedded), checked and written in its transaction.
#include <utility>

#include "core/importer/internal.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer::internal {

TranscriptWrite::TranscriptWrite(const base::Context& ctx, const agents::Agent& agent,
                                 std::string parser_version, ImportOptions options)
    : ctx_(ctx),
      agent_(agent),
      parser_version_(std::move(parser_version)),
      options_(std::move(options)) {}

base::Status TranscriptWrite::Prepare(sqlite::Reader read) {
  wrote_rows_ = false;
  if (given_) {
    auto given = std::move(*given_);
    given_.reset();
    p_ = TRY(std::move(given));
  } else {
    // Prepared again: another writer moved what the last preparation read.
    // A caller that planned on a state it keeps itself plans now on the
    // state the archive holds.
    if (rounds_ > 0 && options_.ImportState) {
      options_.ImportState =
          TRY(sqlite::IfFound(sqlite::GetImportState(read, agent_.Word, options_.Path)));
    }
    ImportPlan plan =
        plan_ ? TRY(plan_(read)) : TRY(PlanImport(read, agent_.Word, parser_version_, options_));
    p_ = TRY(PrepareTranscript(options_, agent_, parser_version_, std::move(plan)));
  }
  ++rounds_;
  bytes_ = std::max<int64_t>(0, p_.Parsed.ParseOffset - p_.Plan.ResumeOffset);
  // The session's other copies are read and united before the lock is
  // taken (unless the batch that gave the transcript read them), as the
  // file itself was parsed, and the chunks embedded: a writer beside this
  // one waits for the rows only, never for a parse.
  if (!p_.Copies) TRY(PrepareCopies(read, agent_, options_, p_));
  return EmbedPrepared(ctx_, options_, p_);
}

base::Result<bool> TranscriptWrite::Holds(sqlite::Tx& tx) {
  return TRY(PlanHolds(tx, agent_.Word, options_, p_.Plan)) &&
         TRY(CopiesHold(tx, agent_, options_, p_));
}

base::Status TranscriptWrite::Write(sqlite::Tx& tx, ChunkGroup* group) {
  const std::string source_type(agent_.Word);
  shared_ = ImportResult{};
  if (p_.Parsed.Session.ID.empty()) {
    // No records after the offset: only what is recorded of the file.
    result_ = ImportResult{};
    result_.SessionID = p_.Plan.SessionID();
    result_.SourceType = source_type;
    result_.ParserVersion = p_.Parsed.ParserVersion;
    result_.ParseOffset = p_.Parsed.ParseOffset;
    result_.PartialTail = p_.Parsed.PartialTail;
    result_.PrefixHash = p_.PrefixHash;
    result_.Replace = p_.Plan.Replace;
    result_.Timings.Parse = p_.ParseNanos;
    return base::Ok();
  }
  TRY(WriteCopyStates(tx, p_, shared_));
  w_ = TRY(WriteSessionRows(tx, source_type, p_.Plan, /*raw_file=*/true, options_, p_.Parsed,
                            &p_.Chunks.Rows));
  wrote_rows_ = true;
  if (group != nullptr) {
    group->Add(this);
    return base::Ok();
  }
  result_ = TRY(WriteSessionParts(tx, p_.Plan, p_.PrefixHash, options_, p_.Parsed, p_.Chunks, w_));
  return base::Ok();
}

base::Status TranscriptWrite::Finish(sqlite::Tx& tx, ChunkGroup* group) {
  if (wrote_rows_) {
    if (group != nullptr) {
      TRY(group->Flush(tx));
      result_ = w_.Result;
    }
    result_.Timings.Parse += p_.ParseNanos;
    result_.Replace = result_.Replace || shared_.Replace;
    if (shared_.Merged) {
      result_.Merged = true;
      result_.Messages = shared_.Messages;
      result_.Duplicates = shared_.Duplicates;
    }
  }
  TRY(RecordTranscript(tx, agent_.Word, options_, result_));
  TRY(RecordUnion(tx, p_));
  crashhook::Maybe("importer.before_commit");
  return base::Ok();
}

void TranscriptWrite::TakePrepared(std::optional<base::Result<PreparedTranscript>>& into) {
  if (given_) {
    into = std::move(given_);
  } else {
    into = base::Result<PreparedTranscript>(std::move(p_));
  }
}

void TranscriptWrite::Undo(ChunkGroup* group) {
  if (group != nullptr) group->Forget(this);
  wrote_rows_ = false;
}

void ChunkGroup::Add(TranscriptWrite* member) {
  if (flushed_) {
    // The group before was committed (or rolled back): this one is new.
    members_.clear();
    flushed_ = false;
  }
  members_.push_back(member);
}

void ChunkGroup::Forget(TranscriptWrite* member) {
  std::erase(members_, member);
  if (members_.empty()) flushed_ = false;
}

// The artifact rows of the group's files, then all their chunks in one
// write (one full-text segment for the group); each file's result gets its
// totals and its share of the time.
base::Status ChunkGroup::Flush(sqlite::Tx& tx) {
  if (flushed_ || members_.empty()) return base::Ok();
  crashhook::Maybe("importer.after_session_import");
  for (TranscriptWrite* m : members_) {
    if (!m->w_.Artifact) continue;
    auto start = SteadyClock::now();
    TRY(sqlite::UpsertArtifacts(tx, {*m->w_.Artifact}));
    m->w_.Result.Timings.Store += PhaseSince(start);
  }

  constexpr auto kColumnsPerChunk =
      static_cast<std::ptrdiff_t>(sqlite::EncodedChunks::kColumnsPerChunk);
  auto start = SteadyClock::now();
  std::vector<schema::Chunk> all;
  std::vector<std::vector<redact::Finding>> secrets;
  sqlite::EncodedChunks encoded;
  std::vector<size_t> sizes;
  bool decided = true;  // every file's secrets came with its chunks
  bool ready = true;    // every file's chunks came encoded
  bool ready_secrets = true;
  for (TranscriptWrite* m : members_) {
    PreparedChunks& p = m->p_.Chunks;
    decided = decided && p.Secrets.size() == p.Chunks.size();
    ready = ready &&
            p.Encoded.Columns.size() == sqlite::EncodedChunks::kColumnsPerChunk * p.Chunks.size();
    ready_secrets = ready_secrets && p.Encoded.Secrets.size() == p.Chunks.size();
    if (ready && encoded.Valid && !p.Encoded.Valid) encoded.Valid = p.Encoded.Valid;
  }
  ready_secrets = ready && ready_secrets;
  size_t count = 0;
  for (TranscriptWrite* m : members_) count += m->p_.Chunks.Chunks.size();
  all.reserve(count);
  if (decided) secrets.reserve(count);
  if (ready) encoded.Columns.reserve(count * sqlite::EncodedChunks::kColumnsPerChunk);
  if (ready_secrets) encoded.Secrets.reserve(count);
  // Moved into the group's lists and back: should the group fail, each
  // file is written again on its own from them.
  auto move_to = [](auto& from, auto& to) {
    std::move(from.begin(), from.end(), std::back_inserter(to));
    from.clear();
  };
  for (TranscriptWrite* m : members_) {
    PreparedChunks& p = m->p_.Chunks;
    sizes.push_back(p.Chunks.size());
    move_to(p.Chunks, all);
    if (decided) move_to(p.Secrets, secrets);
    if (ready) move_to(p.Encoded.Columns, encoded.Columns);
    if (ready_secrets) move_to(p.Encoded.Secrets, encoded.Secrets);
  }
  base::Status written = sqlite::UpsertChunks(tx, all, secrets, ready ? &encoded : nullptr);
  auto from = all.begin();
  auto secrets_from = secrets.begin();
  auto columns_from = encoded.Columns.begin();
  auto encoded_secrets_from = encoded.Secrets.begin();
  auto move_back = [](auto& from, std::ptrdiff_t n, auto& to) {
    std::move(from, from + n, std::back_inserter(to));
    from += n;
  };
  for (size_t i = 0; i < members_.size(); ++i) {
    PreparedChunks& p = members_[i]->p_.Chunks;
    const auto n = static_cast<std::ptrdiff_t>(sizes[i]);
    move_back(from, n, p.Chunks);
    if (decided) move_back(secrets_from, n, p.Secrets);
    if (ready) move_back(columns_from, n * kColumnsPerChunk, p.Encoded.Columns);
    if (ready_secrets) move_back(encoded_secrets_from, n, p.Encoded.Secrets);
  }
  TRY(std::move(written));
  // Each file's share of the time, by its share of the chunks.
  const int64_t nanos = PhaseSince(start);
  const auto total = static_cast<int64_t>(std::max<size_t>(1, all.size()));
  for (size_t i = 0; i < members_.size(); ++i) {
    TranscriptWrite& m = *members_[i];
    m.w_.Result.Timings.Chunk =
        m.p_.Chunks.Nanos + std::max<int64_t>(1, nanos * static_cast<int64_t>(sizes[i]) / total);
    FinishSessionWrite(m.w_, m.p_.Plan, m.p_.PrefixHash, m.p_.Parsed, m.p_.Chunks);
  }
  flushed_ = true;
  return base::Ok();
}

}  // namespace strovia::importer::internal
