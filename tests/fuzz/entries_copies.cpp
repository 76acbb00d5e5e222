// The importer over several copies of one session: the input's files, and
// copies cut from the first of them, are imported into an archive twice;
// the second import must find the archive as the first left it, and every
// session's counts its rows.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/importer/importer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/risk_events.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace {

namespace fp = base::filepath;

// Sessions, messages and events with their ids, numbers and counts.
std::string CopiesArchiveText(sqlite::Store& store) {
  std::string out;
  auto sessions = store.ListSessions();
  if (!sessions) std::abort();
  for (const schema::Session& s : *sessions) {
    auto messages = store.ListMessages(s.ID);
    auto events = sqlite::ListSessionEventsAsStored(store, s.ID);
    if (!messages || !events) std::abort();
    // Counts follow the rows.
    if (s.MessageCount != static_cast<int64_t>(messages->size())) std::abort();
    if (s.EventCount != static_cast<int64_t>(events->size())) std::abort();
    out += fmt::format("session {} {} {}\n", s.ID, s.MessageCount, s.EventCount);
    for (const schema::Message& m : *messages) {
      out += fmt::format("message {} {} {} {}\n", m.ID, m.Seq, m.Role, m.Text);
    }
    std::vector<std::string> lines;
    for (const schema::Event& e : *events) {
      lines.push_back(fmt::format("event {} {} {} {}\n", e.ID, e.MessageID, e.Type, e.Text));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out += line;
  }
  return out;
}

// The lines [from, to) of `text`, each with its line feed.
std::string CopiesLines(const std::string& text, size_t from, size_t to) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
    lines.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  std::string out;
  for (size_t i = from; i < std::min(to, lines.size()); ++i) out += lines[i];
  return out;
}

}  // namespace

void FuzzSessionCopies(std::string_view input) {
  const std::string dir = FreshDir("session_copies");
  std::vector<std::string> paths =
      WriteTree(dir, input, "codex/a/rollout-2026-01-05T10-00-00-copies.jsonl");
  if (paths.empty()) return;
  // Copies of the first file: its first line (the session's own) with the
  // first and with the second half of the rest, as a cut and a resumed copy
  // hold them.
  auto first = base::ReadFile(paths.front());
  if (!first) return;
  const std::string head = CopiesLines(*first, 0, 1);
  size_t lines = 0;
  for (char c : *first) lines += c == '\n';
  const size_t half = 1 + lines / 2;
  const std::string name = fp::Base(paths.front());
  for (auto [sub, text] :
       {std::pair{"codex/b/", *first}, std::pair{"codex/c/", head + CopiesLines(*first, 1, half)},
        std::pair{"codex/d/", head + CopiesLines(*first, half, lines + 1)}}) {
    const std::string path = fp::Join(dir, sub, name);
    if (!base::MkdirAll(fp::Dir(path), 0700) || !base::WriteFile(path, text, 0600)) continue;
    paths.push_back(path);
  }

  auto opened = sqlite::Store::Open(":memory:");
  if (!opened) std::abort();
  sqlite::Store& store = **opened;
  auto import_all = [&] {
    for (const std::string& path : paths) {
      const bool claude = path.find("claude") != std::string::npos;
      importer::ImportOptions options;
      options.SourceType = claude ? "claude_code" : "codex";
      options.Path = path;
      (void)importer::ImportFile(base::Context::Background(), &store, std::move(options));
    }
  };
  import_all();
  const std::string once = CopiesArchiveText(store);
  import_all();
  if (CopiesArchiveText(store) != once) std::abort();
}

}  // namespace strovia::fuzz
