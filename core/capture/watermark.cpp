/*
 * Turns file metadata into a text that shows, by equality, whether a source changed.
 * sourceFileWatermark picks the form from the agent's registry entry: the file alone, a digest
 * over related files, or a database with its log. The database form gives way to the digest when a
 * .json path is some agent's session file. A failed stat fails the whole watermark, except that of
 * an absent log.
 */
#include "core/capture/watermark.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/agents/agents.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace strovia::capture::internal {

namespace fp = base::filepath;

namespace {

std::string plainForm(const base::FileInfo& info) {
  return fmt::format("{}:{}", info.size, info.mod_time.UnixNanoseconds());
}

// SQLite commits can sit in the -wal file while the database file stays unchanged, so both are
// covered. An absent log reads "missing", which differs from an empty one, "0:<time>".
base::Result<std::string> databaseWatermark(std::string_view path) {
  std::string out = TRY(fileWatermark(path));
  out += ":wal:";
  const std::string wal = std::string(path) + "-wal";
  auto info = base::Stat(wal);
  if (info) {
    out += plainForm(*info);
  } else if (base::Is(info.error(), base::ErrNotExist)) {
    out += "missing";
  } else {
    return base::Fail(base::Wrapf(info.error(), "stat source WAL {}", wal));
  }
  return out;
}

// Files are hashed in the order given, so a list in another order gives another digest. An empty
// list is no error.
base::Result<std::string> relatedFilesWatermark(const std::vector<std::string>& files,
                                                std::string_view kind) {
  base::Sha256Hasher hasher;
  for (const std::string& f : files) {
    auto info = base::Stat(f);
    if (!info) return base::Fail(base::Wrapf(info.error(), "stat related {} source {}", kind, f));
    hasher.Write(f);
    // The length is explicit because the literal alone would make an empty view. A path cannot
    // hold NUL, so it cannot run into the size.
    hasher.Write(std::string_view("\0", 1));
    hasher.Write(fmt::format("{}", info->size));
    hasher.Write(std::string_view("\0", 1));
    hasher.Write(fmt::format("{}\n", info->mod_time.UnixNanoseconds()));
  }
  return "related-sha256:" + base::HexEncode(hasher.Sum());
}

// The agent one of whose session files `path` names, if any.
const agents::Agent* sessionFileOwner(std::string_view path) {
  for (const agents::Agent& a : agents::All()) {
    if (a.SessionFiles != nullptr && a.SessionFiles->IsSessionFile(path)) return &a;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> fileWatermark(std::string_view path) {
  auto info = base::Stat(path);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat source file"));
  return plainForm(*info);
}

base::Result<std::string> sourceFileWatermark(std::string_view source_type, std::string_view path) {
  const agents::Agent* agent = agents::Find(source_type);
  if (agent == nullptr) return fileWatermark(path);
  switch (agent->Discovery.Watermark) {
    case agents::WatermarkForm::kFile:
      return fileWatermark(path);
    case agents::WatermarkForm::kRelatedFiles:
      return relatedFilesWatermark(TRY(agent->Discovery.RelatedFiles(path)), agent->DisplayName);
    case agents::WatermarkForm::kDatabase:
      break;
  }
  // A session file kept apart from a database covers the files its parse
  // reads rather than a database and its log.
  if (base::ToLower(fp::Ext(path)) == ".json") {
    // The owner is sought among all agents, so it need not be the one source_type names.
    if (const agents::Agent* owner = sessionFileOwner(path)) {
      return relatedFilesWatermark(TRY(owner->SessionFiles->RelatedFiles(path)),
                                   owner->DisplayName);
    }
  }
  return databaseWatermark(path);
}

}  // namespace strovia::capture::internal
