#include "cli/internal/api/session_controls.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"
#include "core/agents/agents.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/machine/identity.h"

namespace strovia::api {

using apiserve::firstJSONValue;

namespace {

constexpr size_t kRolloutPeek = 1'048'576;
constexpr base::Duration kNativeLookupLimit = base::kSecond;

#ifdef _WIN32
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first record of a Codex rollout, as far as the thread id needs it.
struct rolloutPayload {
  std::string id;
};
constexpr auto JsonFields(const rolloutPayload*) {
  return std::tuple{json::Field{"id", &rolloutPayload::id}};
}
struct rolloutRecord {
  std::string type;
  rolloutPayload payload;
};
constexpr auto JsonFields(const rolloutRecord*) {
  return std::tuple{json::Field{"type", &rolloutRecord::type},
                    json::Field{"payload", &rolloutRecord::payload}};
}

std::string RolloutThreadID(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return "";
  std::string head(kRolloutPeek, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), f.get()));
  rolloutRecord record;
  if (!json::Unmarshal(firstJSONValue(head), record)) return "";
  if (record.type != "session_meta" || !isThreadID(record.payload.id)) return "";
  return record.payload.id;
}

bool IsRegularFile(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->IsRegular();
}

bool IsDirectory(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->IsDir();
}

std::string MetadataValue(const schema::Session& session, const std::string& key) {
  auto it = session.Metadata.find(key);
  return it == session.Metadata.end() ? "" : it->second;
}

sessionControlsDTO Unavailable(std::string_view reason) {
  sessionControlsDTO out;
  out.unavailableReason = std::string(reason);
  return out;
}

}  // namespace

bool isResumeID(std::string_view id) {
  if (id.empty() || !IsAlnum(id.front())) return false;
  for (char c : id) {
    if (!IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool isThreadID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !base::IsHexDigit(id[i])) return false;
  }
  return true;
}

std::string quoteResumeArgument(std::string_view text, std::string_view os) {
  const std::string_view escaped_quote = os == "windows" ? "''" : "'\"'\"'";
  return "'" + base::ReplaceAll(text, "'", escaped_quote) + "'";
}

std::string codexResumeID(const std::string& path, std::string_view source_session_id) {
  if (std::string id = RolloutThreadID(path); !id.empty()) return id;
  if (isThreadID(source_session_id)) return std::string(source_session_id);
  if (base::HasPrefix(source_session_id, "rollout-") && source_session_id.size() > 36) {
    std::string_view tail = source_session_id.substr(source_session_id.size() - 36);
    if (isThreadID(tail)) return std::string(tail);
  }
  return "";
}

bool nativeSessionExists(const base::Context& ctx, std::string path, std::string_view table,
                         std::string_view id) {
  // The table name goes into the SQL text: only the agents' own table names
  // pass.
  const bool known = std::ranges::any_of(agents::All(), [table](const agents::Agent& a) {
    return a.Resume != nullptr && !a.Resume->NativeTable.empty() && a.Resume->NativeTable == table;
  });
  if (!known) return false;
  if (path.size() > 2 && path[1] == ':' && path[2] == '/') path = "/" + path;
  auto db = sql::Connection::OpenReadOnly(path, /*untrusted=*/true);
  if (!db) return false;

  base::Context limited = ctx.WithTimeout(kNativeLookupLimit);
  // SQLite calls this every few virtual-machine steps; non-zero interrupts.
  sqlite3_progress_handler(
      db->handle(), 100,
      [](void* arg) -> int { return static_cast<base::Context*>(arg)->Done() ? 1 : 0; }, &limited);
  bool found = false;
  {
    auto st = db->Prepare("SELECT 1 FROM " + std::string(table) + " WHERE id = ? LIMIT 1");
    if (st) {
      st->BindText(1, id);
      auto row = st->Step();
      found = row && *row;
    }
  }
  sqlite3_progress_handler(db->handle(), 0, nullptr, nullptr);
  (void)db->Close();  // read-only: nothing to lose
  return found;
}

std::optional<sessionControlsDTO> sessionControls(const base::Context& ctx, const Server& s,
                                                  const schema::Session& session) {
  const agents::Agent* agent = agents::Find(session.SourceType);
  const agents::ResumeCommand* command = agent != nullptr ? agent->Resume : nullptr;
  if (command == nullptr) return std::nullopt;

  if (!session.MachineID.empty()) {
    auto identity = machine::Load(machine::Path(s.dataDir()));
    if (!identity || identity->ID != session.MachineID) return Unavailable(kReasonOtherMachine);
  }

  const std::string source_path = MetadataValue(session, "source_path");
  if (session.Status == schema::kStatusSourceDeleted || source_path.empty() ||
      source_path.front() != '/' || !IsRegularFile(source_path)) {
    return Unavailable(kReasonSourceGone);
  }

  const bool thread = command->Argument == agents::ResumeArgument::kCodexThreadID;
  const std::string resume_id =
      thread ? codexResumeID(source_path, session.SourceSessionID) : session.SourceSessionID;
  if (!isResumeID(resume_id)) return Unavailable(kReasonNoIdentifier);

  const std::string_view table = command->NativeTable;
  if (!table.empty() && !nativeSessionExists(ctx, source_path, table, session.SourceSessionID)) {
    return Unavailable(kReasonNotInDatabase);
  }

  sessionControlsDTO out;
  if (thread) out.codexThreadId = resume_id;
  const std::string& argument =
      command->Argument == agents::ResumeArgument::kSourcePath ? source_path : resume_id;
  out.shell = std::string(kResumeShell);
  out.resumeCommand = std::string(command->Command) + " " + quoteResumeArgument(argument, kOS);
  if (!session.ProjectPath.empty()) {
    if (base::HasPrefix(session.ProjectPath, "/") && IsDirectory(session.ProjectPath)) {
      out.resumeCommand =
          "cd " + quoteResumeArgument(session.ProjectPath, kOS) + " && " + out.resumeCommand;
    } else {
      out.resumeCommand.clear();
      out.unavailableReason = std::string(kReasonProjectGone);
    }
  }
  return out;
}

}  // namespace strovia::api
