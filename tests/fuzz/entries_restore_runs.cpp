// Entries that run a restore the way a user meets it: a manifest applied
// with real downloads, then applied again; and the task archive of a Cline
// backup unpacked for its parser. Each checks a property, not only that
// nothing crashes:
//   - restore_apply_twice: the second run of the same manifest fetches no
//     artifact the first one verified, and leaves the archive as it was;
//   - restore_task_archive: no member of an archive overwrites another
//     (every regular member's bytes are found, once each, in the
//     extraction directory) and nothing is written outside it.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/http/transport_testing.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/restore/runner.h"
#include "core/store/tables/artifacts.h"
#include "tests/fuzz/archive.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace fp = base::filepath;

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "property broken: %s\n", why.c_str());
  std::abort();
}

// The input as blocks: each begins with a line "=== <header>" and holds the
// bytes up to the next such line (the line feed before it excluded).
// Anything before the first block is its preamble, returned with the
// header "".
std::vector<std::pair<std::string, std::string>> Blocks(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string header;
  std::string body;
  bool any = false;    // a block (or a preamble) has begun
  bool lines = false;  // the block holds a line already
  size_t pos = 0;
  for (;;) {
    const size_t end = input.find('\n', pos);
    const std::string_view line =
        input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with("=== ")) {
      if (any) out.emplace_back(header, body);
      header = std::string(line.substr(4));
      body.clear();
      any = true;
      lines = false;
    } else {
      if (lines) body.push_back('\n');
      body.append(line);
      any = lines = true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (any) out.emplace_back(header, body);
  return out;
}

std::vector<std::string> Fields(std::string_view header) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < header.size()) {
    const size_t end = header.find(' ', pos);
    const size_t stop = end == std::string_view::npos ? header.size() : end;
    if (stop > pos) out.emplace_back(header.substr(pos, stop - pos));
    pos = stop + 1;
  }
  return out;
}

std::string Field(const std::vector<std::string>& f, size_t i, std::string fallback = "") {
  return i < f.size() && f[i] != "-" ? f[i] : fallback;
}

std::string Sha256Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

// What a user sees of the archive: its sessions with their metadata and
// messages, and the artifacts it records.
std::string ArchiveAsSeen(sqlite::Store& store) {
  std::string out;
  auto sessions = store.ListSessions();
  if (!sessions) Fail("list sessions: " + sessions.error().message());
  for (const schema::Session& s : *sessions) {
    out += fmt::format("session {} {} {} {} {} {}\n", s.ID, s.Title, s.MessageCount, s.EventCount,
                       base::EncodeArchiveTime(s.StartedAt), base::EncodeArchiveTime(s.UpdatedAt));
    for (const auto& [key, value] : s.Metadata) out += fmt::format("  {}={}\n", key, value);
    for (const schema::Message& m :
         store.ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      out += fmt::format("  message {} {} {}\n", m.ID, m.Seq, m.Text.size());
    for (const schema::Artifact& a :
         sqlite::ListArtifacts(store, s.ID).value_or(std::vector<schema::Artifact>{}))
      out += fmt::format("  artifact {} {} {}\n", a.ID, a.ContentHash, a.LocalPath);
  }
  return out;
}

}  // namespace

// The input: one block per manifest entry, whose header is
//   <artifact id> <generation> <source type> <source session id>
//   <coverage mode> <content type> <checksum: ok|bad> <session id>
// ("-" or a missing field takes its default: "art", 1, "codex", "s1",
// "complete", none, "ok", and "<source type>:<source session id>") and whose
// bytes are the artifact's content, served at a URL of its own.
void FuzzRestoreApplyTwice(std::string_view input) {
  auto store = NewArchive();
  const std::string dir = FreshDir("restore_apply_twice");
  const base::Time now = FixedClock().Now();

  struct Planned {
    restore::Entry entry;
    std::string content;
    bool good = false;  // served as its checksum says
  };
  std::vector<Planned> planned;
  for (auto& [header, content] : Blocks(input)) {
    if (header.empty() || planned.size() >= 8) continue;
    const std::vector<std::string> f = Fields(header);
    restore::Artifact a;
    a.ArtifactID = Field(f, 0, "art");
    a.Generation = std::strtoull(Field(f, 1, "1").c_str(), nullptr, 10);
    a.SourceType = Field(f, 2, "codex");
    a.SourceSessionID = Field(f, 3, "s1");
    a.Coverage.Mode = Field(f, 4, "complete");
    a.ContentType = Field(f, 5);
    const bool good = Field(f, 6, "ok") == "ok";
    a.SessionID = Field(f, 7, a.SourceType + ":" + a.SourceSessionID);
    a.SourceID = "src-" + Sha256Hex(a.SourceType + "/" + a.SourceSessionID).substr(0, 16);
    a.MachineID = "machine-a";
    a.ArtifactKind = a.Coverage.Mode == "segment" ? "growing_log_segment" : "immutable_file";
    a.ByteLength = static_cast<int64_t>(content.size());
    a.Checksum = "sha256:" + Sha256Hex(good ? content : content + "~");
    a.LastActivityAt = now;
    a.CapturedAt = now;
    restore::Entry e{.Artifact = a, .Classification = std::string(restore::kSourceBacked)};
    e.Download =
        restore::DownloadOperation{.URL = fmt::format("https://objects.example/{}", planned.size()),
                                   .ContentLength = a.ByteLength};
    planned.push_back(Planned{std::move(e), std::move(content), good});
  }

  std::map<std::string, const Planned*> by_url;
  for (const Planned& p : planned) by_url[p.entry.Download->URL] = &p;
  auto transport = std::make_shared<http::testing::FakeTransport>([&](const http::Request& req) {
    auto it = by_url.find(req.url);
    if (it == by_url.end()) return http::testing::Reply(404, "");
    return http::testing::Reply(200, it->second->content);
  });
  restore::HTTPDownloader downloader;
  downloader.HTTP = http::Client({.transport = transport});
  downloader.Now = [] { return FixedClock().Now(); };
  downloader.Attempts = 1;

  auto runner = restore::NewRunner(
      restore::Options{.Store = store.get(), .DataDir = dir, .AllowPartial = true, .Now = [] {
                         return FixedClock().Now();
                       }});
  if (!runner) std::abort();
  auto manifest = [&](std::string id) {
    restore::Manifest m{
        .ManifestID = std::move(id), .CreatedAt = now, .ExpiresAt = now.Add(base::kHour)};
    for (const Planned& p : planned) m.Entries.push_back(p.entry);
    return m;
  };
  const base::Context& ctx = base::Context::Background();
  (void)runner->Apply(ctx, &downloader, manifest("rm-first"));
  const std::string first = ArchiveAsSeen(*store);
  const size_t calls_first = transport->calls().size();
  restore::ApplyOutcome again = runner->Apply(ctx, &downloader, manifest("rm-second"));
  const std::string second = ArchiveAsSeen(*store);
  if (second != first) Fail("the second run changed the archive:\n" + first + "---\n" + second);

  // An artifact served as its checksum says is fetched once in all; only
  // one that never verifies is asked for again.
  std::map<std::string, int> fetched;
  for (const auto& call : transport->calls()) ++fetched[call.request.url];
  for (const auto& [url, times] : fetched) {
    const Planned* p = by_url.count(url) != 0 ? by_url[url] : nullptr;
    if (p != nullptr && p->good && times > 1)
      Fail(fmt::format("{} fetched {} times (first run {} calls, second run downloaded {})", url,
                       times, calls_first, again.Result.DownloadedArtifacts));
  }
}

namespace {

struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// A tar of the members, in order; a name ending in "/" is a directory.
// Drops from `members` any whose header the writer refused: the archive does
// not hold it. A header written with a warning (a name that is not UTF-8,
// say) is followed by the member's bytes like any other, since the archive
// holds the member, and without them its size would be read from the
// padding that follows.
std::string TarOf(std::vector<std::pair<std::string, std::string>>& members) {
  std::unique_ptr<struct archive, WriterDeleter> w(archive_write_new());
  archive_write_set_format_pax_restricted(w.get());
  std::string out;
  out.reserve(1 << 16);
  auto write = [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_set_bytes_in_last_block(w.get(), 1);
  if (archive_write_open(w.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) std::abort();
  std::vector<std::pair<std::string, std::string>> written;
  for (auto& [name, bytes] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool directory = name.ends_with("/");
    archive_entry_set_filetype(e, directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, directory ? 0700 : 0600);
    archive_entry_set_size(e, directory ? 0 : static_cast<la_int64_t>(bytes.size()));
    const int header = archive_write_header(w.get(), e);
    archive_entry_free(e);
    if (header < ARCHIVE_WARN) continue;
    if (!directory && archive_write_data(w.get(), bytes.data(), bytes.size()) !=
                          static_cast<la_ssize_t>(bytes.size()))
      std::abort();
    written.emplace_back(std::move(name), std::move(bytes));
  }
  archive_write_close(w.get());
  members = std::move(written);
  return out;
}

}  // namespace

// The input: a preamble line naming the task (the source session id), then
// one block per member, whose header is the member's name and whose bytes
// its content. Every regular member's content is made unique by a line
// holding its number.
void FuzzRestoreTaskArchive(std::string_view input) {
  const auto blocks = Blocks(input);
  std::string task = "1772445600000";
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [header, bytes] : blocks) {
    if (header.empty()) {
      const std::string_view first = SplitFirstLine(bytes).first;
      if (!first.empty()) task = std::string(first);
      continue;
    }
    if (members.size() >= 32) continue;
    members.emplace_back(header, fmt::format("{}\n#member {}\n", bytes, members.size()));
  }

  // Unpacking touches no archive: one serves every run.
  static const std::unique_ptr<sqlite::Store> store = NewArchive();
  const std::string dir = FreshDir("restore_task_archive");
  auto runner = restore::NewRunner(restore::Options{.Store = store.get(),
                                                    .DataDir = fp::Join(dir, "data"),
                                                    .Now = [] { return FixedClock().Now(); }});
  if (!runner) std::abort();
  const std::string tar = fp::Join(dir, "task.tar");
  if (!base::WriteFile(tar, TarOf(members))) std::abort();
  restore::Entry entry;
  entry.Artifact = restore::Artifact{.ArtifactID = "art-task",
                                     .SourceType = "cline",
                                     .SourceSessionID = task,
                                     .ContentType = "application/x-tar"};
  auto path = runner->prepareParserPath(base::Context::Background(), "rm-task", entry, tar);

  // What is on disk: every regular file below the scratch directory but
  // the archive itself, by its content.
  std::map<std::string, int> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path() == tar) continue;
    const std::string p = it->path().string();
    if (path && !path->RemoveDir.empty() && !p.starts_with(path->RemoveDir + "/"))
      continue;  // the archive's own files (the runner's data area)
    auto bytes = base::ReadFile(p);
    if (bytes) ++found[*bytes];
  }
  if (!path) {
    // A refused archive leaves nothing of itself.
    for (const auto& [bytes, n] : found)
      if (bytes.find("\n#member ") != std::string::npos) Fail("a refused archive left a file");
    return;
  }
  std::map<std::string, int> want;
  for (const auto& [name, bytes] : members)
    if (!name.ends_with("/")) ++want[bytes];
  if (found != want) {
    std::string diff;
    for (const auto& [bytes, n] : want)
      if (found[bytes] != n) diff += fmt::format("\n  {} of {}", found[bytes], base::Quote(bytes));
    for (const auto& [bytes, n] : found)
      if (want.count(bytes) == 0) diff += fmt::format("\n  unplanned {}", base::Quote(bytes));
    Fail(fmt::format("{} members, {} files found; found this many times:{}", want.size(),
                     found.size(), diff));
  }
  (void)base::RemoveAll(path->RemoveDir);
}

}  // namespace strovia::fuzz
