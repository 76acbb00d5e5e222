// The copies a session is read from, in one place: what kinds there are,
// where the archive keeps the copies it makes itself, and the format of the
// copy a pull writes of the cloud's records.
//
// A session is the union of its copies. Most are agents' files; a restore
// keeps the backed-up source of a session as a file of its own (a restored
// copy), a pull keeps the cloud's redacted messages as one (a pulled copy),
// and rows the archive holds with no file behind them count as a copy too
// (stored rows). The kind of a file's copy is recorded with its import
// state when the file is imported, and read from there: a name or a
// directory says nothing about what a file is.
//
//   const std::string path = copies::PulledCopyPath(data_dir, session_id);
//   TRY(copies::AppendPulledMessage(buffer, message));   // one line
//   auto messages = TRY(copies::ReadPulledCopy(path, session_id));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/schema/schema.h"

namespace strovia::copies {

enum class CopyKind {
  AgentFile,     // an agent's own transcript file (or database)
  RestoredCopy,  // a restore's copy of a backed-up source, read under its session
  PulledCopy,    // a pull's copy of the cloud's messages, in the format below
  StoredRows,    // the archive's rows of the session, with no file behind them
};

// The text a kind is stored as: "agent_file", "restored_copy",
// "pulled_copy", "stored_rows".
std::string_view KindText(CopyKind kind);
// The kind a stored text names; none for any other text, the empty one
// included.
std::optional<CopyKind> ParseKind(std::string_view text);

// The kind of an import state written before kinds were recorded, told the
// way the releases that wrote it told it: a file of the restored copies'
// directory is a restored copy, and one of those named with the pulled
// prefix under the archive's own source type is a pulled copy.
CopyKind KindOfUnrecordedState(std::string_view source_type, std::string_view source_path);

// The data directory's directory of the copies a restore keeps of backed-up
// sources and a pull keeps of the cloud's records.
inline constexpr std::string_view kRestoredCopiesDir = "restored-source-artifacts";
// What the name of a pulled copy begins with.
inline constexpr std::string_view kPulledPrefix = "pulled-";

std::string RestoredCopiesDir(std::string_view data_dir);
// Where a pull keeps its copy of the session: the restored copies'
// directory, the pulled prefix, the id made safe for a file name (at most
// 64 bytes of it) and a hash of the whole id, so that two ids that read
// alike once made safe stay two files.
std::string PulledCopyPath(std::string_view data_dir, std::string_view session_id);

// ---- the pulled copy's records ----
//
// One message a line: {"id","seq","role","text","at"}, the time in Unix
// nanoseconds. The session is not in the file: a reader names it.

// Appends the message's line, newline included. Fails only on text that
// JSON cannot carry.
base::Status AppendPulledMessage(std::string& out, const schema::Message& m);
// The messages of `data` under `session_id`; blank lines are passed over.
// A line that is not such a record fails with "pulled copy %q: malformed
// message" naming `path`, or the JSON parser's error.
base::Result<std::vector<schema::Message>> ParsePulledCopy(std::string_view data,
                                                           const std::string& session_id,
                                                           std::string_view path);
// The file at `path` read whole and parsed as above.
base::Result<std::vector<schema::Message>> ReadPulledCopy(const std::string& path,
                                                          const std::string& session_id);

}  // namespace strovia::copies
