// Source-type aliases, parser versions and the file-kind tests that choose a
// route.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/importer/internal.h"
#include "core/parsers/parser.h"

namespace strovia::importer {
namespace internal {
namespace {

struct Alias {
  std::string_view option;
  std::string_view type;
};
constexpr Alias kAliases[] = {
    {"claude", "claude_code"},   {"claude-code", "claude_code"},
    {"claude_code", "claude_code"}, {"codex", "codex"},
    {"cline", "cline"},          {"cursor", "cursor"},
    {"pi", "pi"},                {"hermes", "hermes"},
    {"hermes-agent", "hermes"},  {"hermes_agent", "hermes"},
    {"conductor", "conductor"},  {"opencode", "opencode"},
    {"t3code", "t3_code"},       {"t3-code", "t3_code"},
    {"t3_code", "t3_code"},
};

constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

}  // namespace

base::Result<std::string> SourceTypeFromOption(std::string_view option) {
  const std::string key = base::ToLower(base::TrimSpace(option));
  for (const Alias& a : kAliases) {
    if (key == a.option) return std::string(a.type);
  }
  return base::Fail(base::Errorf("unsupported source {}", base::Quote(option)));
}

std::string PathExt(std::string_view path) { return base::filepath::Ext(path); }

bool HasExtFold(std::string_view path, std::string_view ext) {
  return base::EqualFold(PathExt(path), ext);
}

base::Result<bool> HasSQLiteHeader(std::string_view path) {
  const std::string p(path);
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(base::Wrap(base::ErrnoError("open", p, errno), "open source file"));
  }
  char buf[sizeof kSQLiteHeader];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::ErrnoError("read", p, errno), "read source header"));
    }
    if (n == 0) return false;  // shorter than a header: not a database
    got += static_cast<size_t>(n);
  }
  return std::memcmp(buf, kSQLiteHeader, sizeof buf) == 0;
}

bool IsOpenCodeLegacySessionPath(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  auto abs = base::filepath::Abs(path);
  if (!abs) return false;
  const std::string session_path = base::filepath::Clean(*abs);
  if (!HasExtFold(session_path, ".json")) return false;
  const std::string file = base::filepath::Base(session_path);
  const std::string id = file.substr(0, file.size() - PathExt(file).size());
  const std::string d1 = base::filepath::Dir(session_path);
  const std::string d2 = base::filepath::Dir(d1);
  const std::string d3 = base::filepath::Dir(d2);
  if (id.empty() || base::filepath::Base(d2) != "session" ||
      base::filepath::Base(d3) != "storage") {
    return false;
  }
  std::string project = base::filepath::Base(d1);
  const std::string above_storage = base::filepath::Dir(d3);
  if (project == "info" && base::filepath::Base(base::filepath::Dir(above_storage)) == "project") {
    project = base::filepath::Base(above_storage);
  }
  return !project.empty() && project != "." && project != "/";
}

}  // namespace internal

std::string ParserVersionForPath(std::string_view source_type, std::string_view path) {
  using namespace std::string_view_literals;
  if (internal::HasExtFold(path, ".md") && (source_type == "codex" || source_type == "claude_code")) {
    return std::string(parsers::kAgentMemoryParserVersion);
  }
  if (source_type == "opencode" && internal::IsOpenCodeLegacySessionPath(path)) {
    auto header = internal::HasSQLiteHeader(path);
    if (!header || !*header) return "opencode-legacy-json-v1";
  }
  static constexpr std::pair<std::string_view, std::string_view> kVersions[] = {
      {"pi", parsers::kPiParserVersion},
      {"cline", parsers::kClineParserVersion},
      {"codex", parsers::kCodexParserVersion},
      {"cursor", parsers::kCursorParserVersion},
      {"hermes", parsers::kHermesParserVersion},
      {"t3_code", "t3-code-sqlite-v1"sv},
      {"opencode", "opencode-sqlite-v1"sv},
      {"conductor", parsers::kConductorParserVersion},
      {"claude_code", parsers::kClaudeCodeParserVersion},
  };
  for (const auto& [type, version] : kVersions) {
    if (source_type == type) return std::string(version);
  }
  return "";
}

}  // namespace strovia::importer
