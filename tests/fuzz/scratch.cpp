#include "tests/fuzz/scratch.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::fuzz {

namespace fp = base::filepath;

namespace {

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "fuzz scratch: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string MakeScratch() {
  const char* tmp = std::getenv("TMPDIR");
  auto dir = base::MkdirTemp(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "strovia-fuzz-");
  if (!dir) Die(dir.error().message());
  return *dir;
}

void RemoveScratch() { (void)base::RemoveAll(ScratchDir()); }

// Only what building a table of rows needs.
int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_TRANSACTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

int StopLongStatement(void* steps) { return ++*static_cast<int*>(steps) > 1000 ? 1 : 0; }

}  // namespace

const std::string& ScratchDir() {
  // Never destroyed: the removal at exit still needs the name.
  static const std::string& dir = *new std::string([] {
    std::string d = MakeScratch();
    std::atexit(RemoveScratch);
    // Code that looks for the agents' default locations looks in here, not
    // in the home of whoever runs the fuzzer.
    const std::string home = fp::Join(d, "home");
    if (!base::MkdirAll(home) || ::setenv("HOME", home.c_str(), 1) != 0)
      Die("make the scratch home");
    return d;
  }());
  return dir;
}

std::string FreshDir(std::string_view name) {
  const std::string dir = fp::Join(ScratchDir(), name);
  if (auto st = base::RemoveAll(dir); !st) Die(st.error().message());
  if (auto st = base::MkdirAll(dir); !st) Die(st.error().message());
  return dir;
}

std::vector<std::string> WriteTree(const std::string& dir, std::string_view input,
                                   std::string_view default_name) {
  constexpr std::string_view kMark = "=== ";
  std::vector<std::pair<std::string, std::string_view>> files;
  if (!input.starts_with(kMark)) {
    files.emplace_back(std::string(default_name), input);
  } else {
    std::string_view rest = input;
    while (rest.starts_with(kMark) && files.size() < 64) {
      rest.remove_prefix(kMark.size());
      const size_t eol = rest.find('\n');
      std::string_view name = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      size_t next = rest.starts_with(kMark) ? 0 : rest.find("\n=== ");
      std::string_view body = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view()
                                            : rest.substr(next == 0 ? 0 : next + 1);
      files.emplace_back(std::string(name), body);
    }
  }
  std::vector<std::string> paths;
  for (const auto& [name, body] : files) {
    if (name.empty() || name.find('\0') != std::string::npos || fp::IsAbs(name)) continue;
    const std::string cleaned = fp::Clean(name);
    if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) continue;
    const std::string path = fp::Join(dir, cleaned);
    if (!base::MkdirAll(fp::Dir(path))) continue;
    if (!base::WriteFile(path, body)) continue;  // a directory of that name, say
    paths.push_back(path);
  }
  return paths;
}

void LoadSQL(const std::string& path, std::string_view sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // The input made the name a directory, say: there is no database then.
    sqlite3_close(db);
    return;
  }
  // A scratch file: no flushes, no journal on disk (a fuzzer runs this
  // thousands of times).
  sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY", nullptr, nullptr,
               nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(db, Authorize, nullptr);
  int steps = 0;
  sqlite3_progress_handler(db, 1000, StopLongStatement, &steps);
  const std::string text(sql);
  const char* at = text.c_str();
  const char* end = at + text.size();
  while (at < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    steps = 0;
    if (sqlite3_prepare_v2(db, at, static_cast<int>(end - at), &stmt, &tail) != SQLITE_OK ||
        tail == nullptr || tail <= at) {
      sqlite3_finalize(stmt);
      // Past the broken statement: its next semicolon, or the end.
      const char* semi = static_cast<const char*>(memchr(at, ';', static_cast<size_t>(end - at)));
      if (semi == nullptr) break;
      at = semi + 1;
      continue;
    }
    at = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
  }
  // A transaction the input left open would leave its rows unwritten.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view input) {
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return {std::string_view(), input};
  return {input.substr(0, eol), input.substr(eol + 1)};
}

}  // namespace strovia::fuzz
