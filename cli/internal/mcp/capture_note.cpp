// The "capture_note" tool: an agent's explicit note stored as a one-message
// "import" session, chunked and indexed so that later searches find it.
#include <utility>

#include "cli/internal/mcp/arguments.h"
#include "cli/internal/mcp/capture_note_internal.h"
#include "cli/internal/mcp/service.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/chunker/chunker.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/lock_wait.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"

namespace strovia::mcp {

namespace internal {

std::string generatedNoteID(const base::Time& now, std::string_view note) {
  base::Time::Civil c = now.UTC().ToCivil();
  std::string digest = base::HexEncode(base::Sha256(note));
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, digest.substr(0, 12));
}

std::string slugID(std::string_view id) {
  std::string lowered = base::ToLower(base::TrimSpace(id));
  std::string out;
  out.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size();) {
    base::Rune r = base::DecodeRune(lowered, i);
    char32_t c = r.value;
    bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == ':' || c == '.';
    // A rune counts once, whatever its width; an invalid byte is one rune.
    out.push_back(kept && r.width == 1 ? static_cast<char>(c) : '-');
    i += r.width <= 0 ? 1 : static_cast<size_t>(r.width);
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "note";
  size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace internal

base::Result<CaptureNoteResponse> Service::captureNote(const base::Context&,
                                                       const json::Node& arguments) const {
  if (Store == nullptr) return base::Fail(base::NewError("store is required"));
  std::string note = stringArg(arguments, "note");
  if (note.empty()) return base::Fail(base::NewError("note is required"));
  const base::Time now = (Clock ? *Clock : base::SystemClock()).Now().UTC();

  std::string note_id = firstStringArg(arguments, {"id", "note_id"});
  if (note_id.empty()) note_id = internal::generatedNoteID(now, note);
  const std::string session_id = "import:note:" + internal::slugID(note_id);

  std::string title = stringArg(arguments, "title");
  schema::Session session;
  session.ID = session_id;
  session.SourceType = std::string(schema::kSourceImport);
  session.SourceSessionID = note_id;
  session.AccountHint = firstStringArg(arguments, {"account_hint", "account"});
  session.MachineID = firstStringArg(arguments, {"machine_id", "machine"});
  session.ProjectPath = firstStringArg(arguments, {"project_path", "path"});
  session.RepoRemote = stringArg(arguments, "repo_remote");
  session.Branch = stringArg(arguments, "branch");
  session.Title = title.empty() ? "MCP note" : title;
  session.Status = std::string(schema::kStatusActive);
  session.StartedAt = now;
  session.UpdatedAt = now;
  session.MessageCount = 1;
  session.EventCount = 0;
  session.Metadata = {{"kind", "mcp_note"}};

  schema::Message message;
  message.ID = session_id + ":message:0000";
  message.SessionID = session_id;
  message.Seq = 0;
  message.Role = std::string(schema::kRoleUser);
  message.Text = note;
  message.CreatedAt = now;
  message.Metadata = {{"kind", "mcp_note"}};

  sqlite::SessionImport import;
  import.Session = session;
  import.Messages = {message};
  // A note captured again under its id replaces the earlier one whole: a
  // shorter note must not leave the earlier note's extra chunks searchable.
  import.Replace = true;
  // The note and its chunks in one write transaction, committed here: a
  // failure leaves neither, never a note that search cannot find. Cut
  // before the lock is taken; a note that gives no chunk is not written.
  class NoteUnit final : public sqlite::Unit {
   public:
    explicit NoteUnit(const sqlite::SessionImport& import) : import_(import) {}
    std::string_view What() const override { return "note"; }
    base::Status Prepare(sqlite::Reader) override {
      chunks = chunker::FromMessages(import_.Session, import_.Messages, {});
      if (chunks.empty()) {
        return base::Fail(base::NewError("note did not produce a searchable chunk"));
      }
      return base::Ok();
    }
    base::Status Write(sqlite::Tx& tx) override {
      TRY(sqlite::ImportSession(tx, import_));
      return sqlite::UpsertChunks(tx, chunks);
    }
    std::vector<schema::Chunk> chunks;

   private:
    const sqlite::SessionImport& import_;
  };
  NoteUnit unit(import);
  {
    // The agent waits for its answer, in every front end alike: the note
    // waits for the archive's write lock a few seconds at most, then fails
    // naming who holds it.
    sqlite::LockWaitLimit limit;
    if (base::Status st = sqlite::Commit(*Store, unit); !st) {
      return base::Fail(sqlite::NameLockHolder(st.error()));
    }
  }
  const std::vector<schema::Chunk>& chunks = unit.chunks;
  const schema::Chunk& first = chunks.front();
  return CaptureNoteResponse{
      .SessionID = session_id,
      .ChunkID = first.ID,
      .Citation = citation(session_id, first.MsgStart, first.MsgEnd),
      .Redactions = 0,
      .Redacted = true,
  };
}

}  // namespace strovia::mcp
