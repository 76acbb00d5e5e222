/*
 * Turns one memory file into a session with a single message. ParseFile reads and trims the text,
 * derives a logical path from the file's location and hashes it with the source type into the id
 * that session and message build on. Project, title and times then come from the options, the
 * text, the path and the file's stat. The helpers above it work on strings alone and touch no
 * files.
 */
#include "core/parsers/agentmemory/agentmemory.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/parsers/agentmemory/project_path.h"
#include "core/parsers/path.h"

namespace strovia::parsers::agentmemory {
namespace {

// Cuts at the last dot only, so "notes.v2.md" gives "notes.v2". The result is a view into `name`.
std::string_view FileStem(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Strips any run of cutset characters from each end without pairing them, so mixed or unbalanced
// quotes go as well.
std::string_view TrimQuotes(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Returns an empty string when there is no usable name, which sends MemoryTitle on to the
// headings. The text must begin with the opening "---" line, so callers pass it trimmed.
std::string FrontMatterName(std::string_view text) {
  if (!text.starts_with("---\n")) return {};
  std::string_view rest = text.substr(4);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {};
  for (std::string_view line : base::Split(rest.substr(0, close), "\n")) {
    // Splits at the first colon, so "name: a: b" yields "a: b".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, colon)) != "name") continue;
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    // A bare "name:" does not end the search; a later line may still supply the value.
    if (value.empty()) continue;
    return std::string(TrimQuotes(value, "\"'"));
  }
  return {};
}

// No blank is needed after the "#" signs, and a line of "#" signs alone is passed over.
std::string FirstHeading(std::string_view text) {
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (!line.starts_with("#")) continue;
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = base::TrimSpace(line);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

}  // namespace

std::string MemoryLogicalPath(std::string_view path, std::string_view source_type) {
  std::string cleaned = parsers::PathClean(path);
  std::string_view marker = source_type == schema::kSourceCodex ? "/memories/" : "/projects/";
  // The last marker wins when a directory above has the same name. For Claude Code
  // "/home/u/projects/x/projects/p/memory/a.md" gives "projects/p/memory/a.md"; the + 1 below
  // drops the leading slash.
  size_t at = cleaned.rfind(marker);
  if (at == std::string::npos) return std::string(parsers::PathBase(cleaned));
  return cleaned.substr(at + 1);
}

std::string MemoryID(std::string_view source_type, std::string_view logical_path) {
  std::string input(source_type);
  // The NUL keeps the two parts apart: without it "ab" with "c" would hash like "a" with "bc".
  input.push_back('\0');
  input.append(logical_path);
  const base::Sha256Digest digest = base::Sha256(input);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::string MemoryTitle(std::string_view text, std::string_view file_name) {
  std::string title = FrontMatterName(text);
  if (title.empty()) title = FirstHeading(text);
  if (title.empty()) title = std::string(FileStem(file_name));
  return title;
}

base::Result<ParsedSession> ParseFile(std::string_view path, std::string_view source_type,
                                      ParseOptions options) {
  // Checked before any file access. The two-way choices further down rely on it, as they treat
  // whatever is not the one source as the other.
  if (source_type != schema::kSourceCodex && source_type != schema::kSourceClaudeCode) {
    return base::Fail(
        base::Errorf("native memory does not support source {}", base::Quote(source_type)));
  }
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "read native memory"));
  std::string_view file_name = parsers::PathBase(path);
  // A view into `data`, which must stay alive until the message has copied the text.
  std::string_view text = base::TrimSpace(*data);
  if (text.empty()) {
    return base::Fail(MalformedErrorf("parse native memory {}: empty file", file_name));
  }
  // stat needs a NUL-terminated string, which a string_view does not promise.
  std::string path_z(path);
  struct stat st;
  if (::stat(path_z.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("stat", path, errno), "stat native memory"));
  }
  // The file's modification time serves as both session times and the message time; a zero time is
  // replaced by the current one.
  base::Time modified = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (modified.IsZero()) modified = base::Now().UTC();

  // Built from the path and not the content, so an edited memory keeps its id.
  std::string logical = MemoryLogicalPath(path, source_type);
  std::string memory_id = MemoryID(source_type, logical);
  std::string session_id = fmt::format("{}:memory:{}", source_type, memory_id);

  // A project given by the caller wins; one of white space only counts as absent.
  std::string project(base::TrimSpace(options.ProjectPath));
  if (project.empty()) {
    project = source_type == schema::kSourceClaudeCode ? ClaudeProjectPath(path)
                                                       : CodexProjectPath(logical, text);
  }

  ParsedSession out;
  out.RawPath = std::string(path);
  out.ParserVersion = std::string(kParserVersion);
  // The size of the whole file from stat, not the length of the trimmed text.
  out.ParseOffset = static_cast<int64_t>(st.st_size);

  schema::Session& s = out.Session;
  s.ID = session_id;
  s.SourceType = std::string(source_type);
  s.SourceSessionID = "memory:" + memory_id;
  s.AccountHint = options.AccountHint;
  s.MachineID = options.MachineID;
  s.ProjectPath = std::move(project);
  s.RepoRemote = options.RepoRemote;
  s.Branch = options.Branch;
  s.Title = MemoryTitle(text, file_name);
  s.Status = std::string(schema::kStatusActive);
  s.StartedAt = modified;
  s.UpdatedAt = modified;
  s.MessageCount = 1;
  s.EventCount = 0;
  s.Metadata = {
      {std::string(kMetaKind), std::string(kKindNativeMemory)},
      {std::string(kMetaParserVersion), std::string(kParserVersion)},
      {std::string(kMetaMemorySource), std::string(source_type)},
      {std::string(kMetaMemoryPath), logical},
      {std::string(kMetaSourcePath), std::string(path)},
  };

  schema::Message& m = out.Messages.emplace_back();
  // The fixed suffix gives the message the same id each time the memory is parsed.
  m.ID = session_id + ":message:0000";
  m.SessionID = session_id;
  m.Seq = 0;
  m.Role = std::string(schema::kRoleSystem);
  m.Text = std::string(text);
  m.CreatedAt = modified;
  // A memory session holds its one message, whatever copy of the file
  // (a restored one, the file on this machine) it is read from: the
  // session's id, which is the memory's, is its identity, never the copy's
  // time, so the copies hold one message between them.
  m.Metadata = {
      {std::string(kMetaKind), std::string(kKindNativeMemory)},
      {std::string(kMetaMemorySource), std::string(source_type)},
      {std::string(kMetaMemoryPath), logical},
      {std::string(kMetaSourceMessageID), std::string(kMemoryMessageID)},
  };
  return out;
}

}  // namespace strovia::parsers::agentmemory
