#include "core/parsers/codex/titles.h"

#include <dirent.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json/value.h"
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/parsers/path.h"

namespace strovia::parsers::codex {
namespace {

constexpr size_t kMaxIndexLine = size_t{1} << 20;
constexpr base::Duration kQueryBudget = 500 * base::kMillisecond;

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// One index line: {"id": ..., "thread_name": ...}, keys matched without
// regard to case; a wrong type for either key makes the line unreadable.
void ReadIndexLine(std::string_view line, json::Document& doc, Titles& titles) {
  if (!doc.Parse(line)) return;
  json::Value root = doc.root();
  if (!root.IsObject()) return;
  json::Value id = root.FindFold("id");
  json::Value name = root.FindFold("thread_name");
  if ((id.present() && !id.IsString() && !id.IsNull()) ||
      (name.present() && !name.IsString() && !name.IsNull())) {
    return;
  }
  if (id.String().empty() || base::TrimSpace(name.String()).empty()) return;
  titles[std::string(id.String())] = std::string(name.String());
}

void ReadIndex(const std::string& path, Titles& titles) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return;
  json::Document doc;
  std::string line;
  std::string chunk(4096, '\0');
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line.append(data);
        break;
      }
      line.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (line.size() >= kMaxIndexLine) return;
      ReadIndexLine(line, doc, titles);
      line.clear();
    }
    // A line past the limit ends the reading; what was read stays.
    if (line.size() >= kMaxIndexLine) return;
    if (n < chunk.size()) break;  // end of file or a read error
  }
  if (!line.empty()) ReadIndexLine(line, doc, titles);
}

// The state database with the highest number N in "state_N.sqlite"; the
// first of equal numbers in name order wins and negative ones never do.
std::optional<std::string> NewestStateDatabase(const std::string& home) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(home.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (base::HasPrefix(name, "state_") && base::HasSuffix(name, ".sqlite") && name.size() >= 13) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::optional<std::string> best;
  int64_t best_n = -1;
  for (const std::string& name : names) {
    std::string_view rest(name);
    rest.remove_prefix(6);
    rest.remove_suffix(7);
    std::optional<int64_t> n = base::ParseInt(rest);
    if (!n || *n <= best_n) continue;
    best_n = *n;
    best = name;
  }
  if (!best) return std::nullopt;
  return JoinPath(home, *best);
}

int QueryDone(void* arg) { return static_cast<const base::Context*>(arg)->Done() ? 1 : 0; }

void ReadStateDatabase(const base::Context& ctx, std::string path, Titles& titles) {
  if (path.size() >= 2 && path[1] == ':') path = "/" + path;
  base::Context query = ctx.WithTimeout(kQueryBudget);
  if (query.Done()) return;
  auto db = sql::Connection::OpenReadOnly(path, /*untrusted=*/true);
  if (!db) return;
  // A locked database is waited for at most until the deadline, and a slow
  // query is interrupted there, so Codex can never stall a capture pass.
  base::Duration left = query.Deadline().Sub(base::Now());
  sqlite3_busy_timeout(db->handle(),
                       static_cast<int>(std::max<base::Duration>(left, 0) / base::kMillisecond));
  sqlite3_progress_handler(db->handle(), 1000, &QueryDone, &query);
  auto st = db->Prepare("SELECT id, title FROM threads");
  if (!st) return;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    if (st->ColumnIsNull(0) || st->ColumnIsNull(1)) continue;
    std::string_view title = st->ColumnText(1);
    if (base::TrimSpace(title).empty()) continue;
    titles[std::string(st->ColumnText(0))] = std::string(title);
  }
}

}  // namespace

std::string TitleRoot(std::string_view rollout_path) {
  std::string dir = parsers::PathDir(rollout_path);
  for (;;) {
    std::string parent = parsers::PathDir(dir);
    if (parent == dir) return "";
    std::string_view base = parsers::PathBase(dir);
    if (base == "sessions" || base == "archived_sessions") return parent;
    dir = std::move(parent);
  }
}

Titles ReadTitles(const base::Context& ctx, std::string_view home) {
  Titles titles;
  if (home.empty()) return titles;
  std::string h(home);
  ReadIndex(JoinPath(h, "session_index.jsonl"), titles);
  if (std::optional<std::string> db = NewestStateDatabase(h)) ReadStateDatabase(ctx, *db, titles);
  return titles;
}

std::string TitleForPath(const Titles& titles, std::string_view rollout_path,
                         std::string_view thread_id) {
  // An empty id names no thread, whatever a database row may hold under it.
  auto lookup = [&](std::string_view id) -> std::string {
    if (id.empty()) return "";
    auto it = titles.find(std::string(id));
    return it == titles.end() ? std::string() : it->second;
  };
  if (std::string t = lookup(thread_id); !t.empty()) return t;
  std::string_view stem = parsers::PathBase(rollout_path);
  if (size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (std::string t = lookup(stem); !t.empty()) return t;
  if (stem.size() >= 36) return lookup(stem.substr(stem.size() - 36));
  return "";
}

}  // namespace strovia::parsers::codex
