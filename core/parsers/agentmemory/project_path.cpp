/*
 * Finds the absolute project directory a memory belongs to. For Claude Code it goes up two folders
 * from the memory file and reads the start of the transcripts there until a JSON object holds a
 * usable cwd; for Codex it searches the memory's own text. Both routes end in
 * PortableAbsolutePath, which turns relative paths away, so an empty string stands for nothing
 * found as well as for nothing usable.
 */
#include "core/parsers/agentmemory/project_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <re2/re2.h>

#include "core/base/json/value.h"
#include "core/base/text.h"
#include "core/parsers/path.h"

namespace strovia::parsers::agentmemory {
namespace {

// Together the two limits bound the work on one transcript: at most 128 lines of at most 1 MiB
// each are handed on.
constexpr size_t kMaxCWDLine = size_t{1} << 20;
constexpr int kMaxCWDLines = 128;

// Calls `line` for each line of the file (newline and a trailing "\r"
// removed) until it returns true, the lines run out, kMaxCWDLines lines were
// seen or a line is longer than kMaxCWDLine.
template <typename F>
void ForEachLine(const std::string& path, F line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string buf;
  char chunk[64 * 1024];
  int seen = 0;
  bool eof = false;
  // Bytes before `scan` are known to hold no newline, so a long line that arrives in several
  // chunks is not searched again from its start.
  size_t scan = 0;
  while (seen < kMaxCWDLines) {
    size_t nl = buf.find('\n', scan);
    if (nl == std::string::npos && !eof) {
      scan = buf.size();
      // Keeps a file without newlines from being read into memory whole; the buffer can pass the
      // limit by at most one chunk.
      if (buf.size() > kMaxCWDLine) break;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
      } else {
        buf.append(chunk, static_cast<size_t>(n));
      }
      continue;
    }
    // A last line without a newline is still handed on; an empty rest ends the loop.
    if (nl == std::string::npos && buf.empty()) break;
    size_t len = nl == std::string::npos ? buf.size() : nl;
    if (len > kMaxCWDLine) break;
    std::string_view text(buf.data(), len);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    ++seen;
    if (line(text)) break;
    // `text` points into `buf`, so the line may be erased only after the callback is done with it.
    buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
    scan = 0;
  }
  ::close(fd);
}

std::string FirstClaudeCWD(const std::string& path) {
  std::string found;
  json::Document doc;
  ForEachLine(path, [&](std::string_view line) {
    // Returning false moves on to the next line, so a broken or unrelated line does not end the
    // search.
    if (!doc.Parse(line) || !doc.root().IsObject()) return false;
    json::Value cwd = doc.root().Find("cwd");
    if (!cwd.IsString()) return false;
    found = PortableAbsolutePath(cwd.String());
    return !found.empty();
  });
  return found;
}

}  // namespace

std::string PortableAbsolutePath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  bool absolute = p.starts_with("/");
  if (!absolute && p.size() >= 3) {
    char c = p[0];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    absolute = letter && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  }
  if (!absolute) return {};
  return parsers::PathClean(p);
}

std::string ClaudeProjectPath(std::string_view memory_path) {
  // For "/h/projects/x/memory/m.md" this gives "/h/projects/x".
  std::string project = parsers::PathDir(parsers::PathDir(memory_path));
  DIR* dir = ::opendir(project.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() >= 6 && name.ends_with(".jsonl")) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the same transcript win each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string cwd = FirstClaudeCWD(project == "/" ? "/" + name : project + "/" + name);
    if (!cwd.empty()) return cwd;
  }
  return {};
}

std::string CodexProjectPath(std::string_view logical_path, std::string_view text) {
  std::string_view inner = logical_path;
  if (inner.starts_with("memories/")) inner.remove_prefix(std::strlen("memories/"));
  if (inner.find('/') == std::string_view::npos) return {};
  // Compiled once, on first use. The value stops at a comma, semicolon, closing parenthesis or
  // newline, so a path containing one of these is cut there.
  static const RE2 kCWD(R"((?m)\bcwd\s*[:=]\s*([^,\n;)]+))");
  std::string captured;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kCWD, &captured)) return {};
  std::string_view value = base::TrimSpace(captured);
  while (!value.empty() && std::string_view("`\"'").find(value.front()) != std::string_view::npos)
    value.remove_prefix(1);
  while (!value.empty() && std::string_view("`\"'").find(value.back()) != std::string_view::npos)
    value.remove_suffix(1);
  return PortableAbsolutePath(value);
}

}  // namespace strovia::parsers::agentmemory
