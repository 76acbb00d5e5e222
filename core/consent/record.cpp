/*
 * Stores one consent record as indented JSON and reads it back. Save prepares a copy, filling in
 * version and time and normalising the roots, before it creates the directory, encodes and writes.
 * Load accepts only what passes its version and time check, and hands the roots on untouched. The
 * first step to fail ends either call, and its error text says which step that was.
 */
#include "core/consent/record.h"

#include <algorithm>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::consent {

const base::Error ErrConsentNotRecorded = base::NewSentinel("upload consent not recorded");

namespace {

// Trimmed, blanks dropped, sorted by bytes. Duplicates are kept: the record
// lists the roots as the user reviewed them.
std::vector<std::string> NormalizeRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const std::string& root : roots) {
    // A view into the caller's string; emplace_back makes the copy that outlives the loop.
    std::string_view trimmed = base::TrimSpace(root);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// WriteFileAtomic reports one error for the whole write; the failures after
// the temporary file is complete (the rename, the directory flush) are the
// commit step.
base::Error WriteError(const base::Error& err) {
  if (base::IsAtomicCommitFailure(err)) return base::Wrap(err, "commit consent record");
  return base::Wrap(err, "write consent record");
}

}  // namespace

bool Record::Covers(std::string_view source_root) const {
  const std::string_view want = base::TrimSpace(source_root);
  // A linear search, because a loaded or hand-filled record need not be sorted and a binary search
  // could miss entries.
  return std::find(SourceRoots.begin(), SourceRoots.end(), want) != SourceRoots.end();
}

std::string Path(std::string_view data_dir) { return base::filepath::Join(data_dir, kFileName); }

base::Result<Record> Load(std::string_view data_dir) {
  const std::string path = Path(data_dir);
  auto text = base::ReadFile(path);
  if (!text) {
    // Tested before the general wrap, so a missing file yields the sentinel itself and not a "read
    // consent record" error.
    if (base::Is(text.error(), base::ErrNotExist)) return base::Fail(ErrConsentNotRecorded);
    return base::Fail(base::Wrap(text.error(), "read consent record"));
  }
  Record record;
  if (auto st = json::Unmarshal(*text, record); !st) {
    return base::Fail(base::Wrap(st.error(), "parse consent record"));
  }
  // Also catches absent keys: without "version" the field keeps its default 0.
  if (record.Version < 1 || record.ConsentedAt.IsZero()) {
    return base::Fail(base::Errorf("invalid consent record at {}", path));
  }
  return record;
}

base::Status Save(std::string_view data_dir, const Record& record, const base::Clock& clock) {
  Record out = record;
  if (out.Version < 1) out.Version = 1;
  if (out.ConsentedAt.IsZero()) out.ConsentedAt = clock.Now();
  // Changes the notation, not the instant: 05:00-05:00 is written as 10:00Z.
  out.ConsentedAt = out.ConsentedAt.UTC();
  out.SourceRoots = NormalizeRoots(out.SourceRoots);

  if (auto st = base::MkdirAll(data_dir, base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create data dir"));
  }
  auto text = json::MarshalIndent(out);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode consent record"));
  text->push_back('\n');

  const std::string path = Path(data_dir);
  if (auto st = base::WriteFileAtomic(path, *text); !st) {
    return base::Fail(WriteError(st.error()));
  }
  return base::Ok();
}

}  // namespace strovia::consent
