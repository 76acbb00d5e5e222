// For tests: small sync records of one session, and an import target that
// records the calls made on it and can be told to fail them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/tables/import.h"
#include "core/syncrestore/syncrestore.h"

namespace strovia::syncrestore::testing {

inline syncmodel::SessionRecord SessionRecord(const std::string& id, int64_t messages = 0) {
  syncmodel::SessionRecord r;
  r.ID = id;
  r.SourceType = "codex";
  r.SourceSessionID = "src-" + id;
  r.MachineID = "machine-a";
  r.Title = "title " + id;
  r.Status = "active";
  r.StartedAt = base::Time::Unix(1767348000);
  r.UpdatedAt = base::Time::Unix(1767349000);
  r.MessageCount = messages;
  r.ContentHash = "hash-" + id;
  return r;
}

inline syncmodel::MessageRecord MessageRecord(const std::string& session, int64_t seq,
                                              const std::string& text = "") {
  syncmodel::MessageRecord r;
  r.ID = session + ":m" + std::to_string(seq);
  r.SessionID = session;
  r.Seq = seq;
  r.Role = seq % 2 == 0 ? "user" : "assistant";
  r.Text = text.empty() ? "message " + std::to_string(seq) + " of " + session : text;
  r.CreatedAt = base::Time::Unix(1767348000 + seq);
  return r;
}

inline syncmodel::ChunkRecord ChunkRecord(const std::string& session, const std::string& id,
                                          const std::string& text) {
  syncmodel::ChunkRecord r;
  r.ID = id;
  r.SessionID = session;
  r.Type = "conversation";
  r.Text = text;
  r.MsgStart = 0;
  r.MsgEnd = 1;
  return r;
}

inline syncmodel::RedactionFinding FindingRecord(const std::string& session,
                                                 const std::string& id) {
  syncmodel::RedactionFinding r;
  r.ID = id;
  r.SessionID = session;
  r.MessageID = session + ":m0";
  r.MessageSeq = 0;
  r.RuleID = "aws_access_key";
  r.Severity = "high";
  r.SpanStart = 2;
  r.SpanEnd = 6;
  r.Status = "detected";
  r.CreatedAt = base::Time::Unix(1767348100);
  return r;
}

// A whole session: its record, `messages` messages, one chunk and one
// finding, all consistent with each other.
inline syncmodel::Snapshot SessionSnapshot(const std::string& id, int64_t messages = 2) {
  syncmodel::Snapshot s;
  s.ServerWatermark = "wm-1";
  s.Sessions = {SessionRecord(id, messages)};
  for (int64_t seq = 0; seq < messages; ++seq) s.Messages.push_back(MessageRecord(id, seq));
  s.Chunks = {ChunkRecord(id, id + ":c0", "needle text of " + id)};
  s.RedactionFindings = {FindingRecord(id, id + ":f0")};
  return s;
}

// The session as a pull of `r` stores it, before any metadata is added.
inline schema::Session StoredSession(const syncmodel::SessionRecord& r) {
  return internal::sessionToSchema(r).value();
}

// Records every call as one word ("get <id>", "import <id>", "chunks <n>",
// "findings <n>") and passes it to `inner` when there is one. `fail`, when
// set, may turn a call into an error before it reaches `inner`.
class RecordingStore final : public Store {
 public:
  explicit RecordingStore(Store* inner = nullptr) : inner_(inner) {}

  std::vector<std::string> calls;
  std::vector<sqlite::SessionImport> imports;
  std::function<std::optional<base::Error>(const std::string& call)> fail;

  base::Result<schema::Session> GetSession(const std::string& id) override {
    TRY(Note("get " + id));
    if (inner_ == nullptr) return base::Fail(base::Wrap(sqlite::ErrNotFound, "session"));
    return inner_->GetSession(id);
  }
  base::Status ImportSession(const sqlite::SessionImport& import) override {
    TRY(Note("import " + import.Session.ID));
    imports.push_back(import);
    return inner_ == nullptr ? base::Ok() : inner_->ImportSession(import);
  }
  base::Status UpsertChunks(const std::vector<schema::Chunk>& chunks) override {
    TRY(Note("chunks " + std::to_string(chunks.size())));
    return inner_ == nullptr ? base::Ok() : inner_->UpsertChunks(chunks);
  }
  base::Status UpsertRedactionFindings(
      const std::vector<schema::RedactionFinding>& findings) override {
    TRY(Note("findings " + std::to_string(findings.size())));
    return inner_ == nullptr ? base::Ok() : inner_->UpsertRedactionFindings(findings);
  }
  base::Result<std::optional<FileCopy>> FindFileCopy(const schema::Session& session) override {
    return inner_ == nullptr ? Store::FindFileCopy(session) : inner_->FindFileCopy(session);
  }
  base::Status ImportSession(sqlite::Tx& tx, const sqlite::SessionImport& import) override {
    TRY(Note("import " + import.Session.ID));
    imports.push_back(import);
    return inner_ == nullptr ? base::Ok() : inner_->ImportSession(tx, import);
  }

 private:
  base::Status Note(std::string call) {
    calls.push_back(call);
    if (fail) {
      if (auto err = fail(call)) return base::Fail(*err);
    }
    return base::Ok();
  }

  Store* inner_;
};

}  // namespace strovia::syncrestore::testing
