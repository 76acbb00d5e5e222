// The incremental plan: whether a growing transcript may resume at the
// offset where its previous import stopped, and the hashes that check that
// the consumed part is still the same.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/importer/internal.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer::internal {
namespace {

// Tells a window hash from a whole-prefix hash in stored state. HashStoredPrefix tests for it, and
// the "w" before the colon keeps a plain "sha256:" text from matching.
constexpr std::string_view kWindowPrefix = "sha256w:";

// The stored session, or nullopt when it is gone.
base::Result<std::optional<schema::Session>> FindSession(sqlite::Reader read,
                                                         const std::string& id) {
  return sqlite::IfFound(sqlite::GetSession(read, id));
}

base::Result<base::UniqueFd> OpenForHash(std::string_view path, std::string_view what) {
  const std::string p(path);
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::Wrap(base::ErrnoError("open", p, errno), what));
  return fd;
}

}  // namespace

bool SupportsIncremental(std::string_view source_type, std::string_view path) {
  // Memory files are rewritten, not appended to, even by resumable agents.
  const agents::Agent* agent = agents::Find(source_type);
  // An unknown source type finds no agent and is refused. The extension is compared without regard
  // to case, so "memory.MD" is refused as well.
  return agent != nullptr && agent->Resumable && !HasExtFold(path, ".md");
}

namespace {

// Runs the checks from cheap to costly: state fields, file size, hash, then the stored session. A
// failed check falls back to a full parse, while a file or store error is returned to the caller.
base::Result<ImportPlan> PlanOnState(sqlite::Reader store, std::string_view source_type,
                                     std::string_view parser_version,
                                     const ImportOptions& options) {
  if (!options.ImportState || !SupportsIncremental(source_type, options.Path)) {
    return FullParsePlan();
  }
  const sqlite::ImportState& state = *options.ImportState;
  if (state.SessionID.empty()) return FullParsePlan();
  // Tested before the offset and hash, so a parser change keeps the tracked session even when the
  // state could not have been resumed. If that session is gone, TrackedSession stays empty.
  if (state.ParserVersion != parser_version) {
    // A new parser re-reads the file, but the session keeps the id it had.
    ImportPlan plan = FullParsePlan();
    plan.TrackedSession = TRY(FindSession(store, state.SessionID));
    return plan;
  }
  if (state.ParseOffset <= 0 || state.PrefixHash.empty()) return FullParsePlan();

  auto info = base::Stat(options.Path);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat source file"));
  // A file shorter than the offset was cut or replaced. Without this test the window hash would
  // hit the end of the file and turn a full parse into an error. A size equal to the offset passes
  // and resumes at the end.
  if (info->size < state.ParseOffset) return FullParsePlan();
  std::string hash = TRY(HashStoredPrefix(options.Path, state.ParseOffset, state.PrefixHash));
  if (hash != state.PrefixHash) return FullParsePlan();

  auto stored = TRY(FindSession(store, state.SessionID));
  if (!stored) return FullParsePlan();
  ImportPlan plan;
  plan.ResumeOffset = state.ParseOffset;
  plan.StoredMessageCount = stored->MessageCount;
  plan.StoredEventCount = stored->EventCount;
  plan.Replace = false;
  if (stored->MessageCount > 0) {
    // A missing last message is tolerated and leaves LastMessage empty; other store errors end the
    // plan.
    auto last = sqlite::GetLastMessage(store, stored->ID);
    if (last) {
      plan.LastMessage = std::move(*last);
    } else if (!base::Is(last.error(), sqlite::ErrNotFound)) {
      return base::Fail(last.error());
    }
  }
  // Moved last, because the counts and the message lookup above still read the session.
  plan.TrackedSession = std::move(stored);
  return plan;
}

}  // namespace

base::Result<ImportPlan> PlanImport(sqlite::Reader read, std::string_view source_type,
                                    std::string_view parser_version, const ImportOptions& options) {
  // Read from the store whatever state the options carry, and attached to full-parse plans too.
  std::optional<sqlite::ImportState> seen =
      TRY(sqlite::IfFound(sqlite::GetImportState(read, source_type, options.Path)));
  ImportPlan plan = TRY(PlanOnState(read, source_type, parser_version, options));
  plan.Seen = std::move(seen);
  return plan;
}

// Hashes the bytes that end at offset n, at most kPrefixWindowBytes of them, so the cost stays
// bounded as a transcript grows. With n = 0 the file is not opened and the empty input is hashed.
base::Result<std::string> HashFileWindow(std::string_view path, int64_t n) {
  if (n < 0) return base::Fail(base::NewError("prefix offset cannot be negative"));
  const int64_t w = std::min(n, kPrefixWindowBytes);
  std::string buf;
  if (w > 0) {
    base::UniqueFd fd = TRY(OpenForHash(path, "open source window"));
    buf.resize(static_cast<size_t>(w));
    int64_t got = 0;
    while (got < w) {
      ssize_t r = ::pread(fd.get(), buf.data() + got, static_cast<size_t>(w - got), n - w + got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(
            base::Wrap(base::ErrnoError("read", std::string(path), errno), "hash source window"));
      }
      // The window must be complete: ending early is an error here, whereas HashFilePrefix accepts
      // a shorter file.
      if (r == 0) {
        return base::Fail(base::Wrap(base::NewError("unexpected EOF"), "hash source window"));
      }
      got += r;
    }
  }
  return std::string(kWindowPrefix) + base::HexEncode(base::Sha256(buf));
}

base::Result<std::string> HashFilePrefix(std::string_view path, int64_t n) {
  if (n < 0) return base::Fail(base::NewError("prefix offset cannot be negative"));
  base::UniqueFd fd = TRY(OpenForHash(path, "open source prefix"));
  base::Sha256Hasher hasher;
  std::vector<char> buf(1 << 16);
  int64_t left = n;
  while (left > 0) {
    // Capping the read at what is left keeps bytes past n out of the hash. For n = 100000, a full
    // first read of 65536 leaves at most 34464 for the next.
    ssize_t r =
        ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(
          base::Wrap(base::ErrnoError("read", std::string(path), errno), "hash source prefix"));
    }
    if (r == 0) break;  // a shorter file hashes whole
    hasher.Write(buf.data(), static_cast<size_t>(r));
    left -= r;
  }
  return base::ContentHashText(hasher.Sum());
}

base::Result<std::string> HashStoredPrefix(std::string_view path, int64_t n,
                                           std::string_view stored) {
  // A text of any other form is checked against the whole-prefix hash. An unknown form then simply
  // fails to match, and the plan becomes a full parse.
  if (stored.size() >= kWindowPrefix.size() && stored.starts_with(kWindowPrefix)) {
    return HashFileWindow(path, n);
  }
  return HashFilePrefix(path, n);
}

}  // namespace strovia::importer::internal
