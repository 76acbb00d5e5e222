#include "core/capture/watermark.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/schema/schema.h"

namespace strovia::capture::internal {

namespace fp = base::filepath;

namespace {

std::string plainForm(const base::FileInfo& info) {
  return fmt::format("{}:{}", info.size, info.mod_time.UnixNanoseconds());
}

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

base::Result<std::string> relatedFilesWatermark(const std::vector<std::string>& files, std::string_view kind) {
  base::Sha256Hasher hasher;
  for (const std::string& f : files) {
    auto info = base::Stat(f);
    if (!info) return base::Fail(base::Wrapf(info.error(), "stat related {} source {}", kind, f));
    hasher.Write(f);
    hasher.Write(std::string_view("\0", 1));
    hasher.Write(fmt::format("{}", info->size));
    hasher.Write(std::string_view("\0", 1));
    hasher.Write(fmt::format("{}\n", info->mod_time.UnixNanoseconds()));
  }
  return "related-sha256:" + base::HexEncode(hasher.Sum());
}

bool isLegacyClineTaskName(std::string_view lower_name) {
  return lower_name == "api_conversation_history.json" || lower_name == "claude_messages.json" ||
         lower_name == "ui_messages.json";
}

}  // namespace

base::Result<std::string> fileWatermark(std::string_view path) {
  auto info = base::Stat(path);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat source file"));
  return plainForm(*info);
}

std::vector<std::string> relatedClineFiles(std::string_view path) {
  const std::string dir = fp::Dir(path);
  const std::string file = fp::Base(path);
  const std::string lower = base::ToLower(file);
  std::vector<std::string> candidates = {std::string(path)};
  if (lower.ends_with(".messages.json")) {
    constexpr std::string_view kSuffix = ".messages.json";
    std::string session = file.ends_with(kSuffix) ? file.substr(0, file.size() - kSuffix.size()) : file;
    candidates.push_back(fp::Join(dir, session + ".json"));
    candidates.push_back(fp::Join(dir, fp::Base(dir) + ".json"));
  } else if (isLegacyClineTaskName(lower)) {
    for (std::string_view sibling :
         {"api_conversation_history.json", "claude_messages.json", "ui_messages.json", "task_metadata.json"}) {
      candidates.push_back(fp::Join(dir, sibling));
    }
    const std::string tasks = fp::Dir(dir);
    const std::string parent = fp::Dir(tasks);
    candidates.push_back(fp::Join(parent, "state", "taskHistory.json"));
    candidates.push_back(fp::Join(parent, "taskHistory.json"));
    candidates.push_back(fp::Join(tasks, "taskHistory.json"));
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    std::string n = normalizePath(c);
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    auto info = base::Lstat(n);
    if (info && info->IsRegular()) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> sourceFileWatermark(std::string_view source_type, std::string_view path) {
  if (source_type == schema::kSourceCline) return relatedFilesWatermark(relatedClineFiles(path), "Cline");
  if (source_type == schema::kSourceConductor || source_type == schema::kSourceHermes ||
      source_type == schema::kSourceOpenCode || source_type == schema::kSourceT3Code) {
    if (base::ToLower(fp::Ext(path)) == ".json" && parsers::opencodelegacy::IsSessionInfoPath(path)) {
      std::vector<std::string> files = TRY(parsers::opencodelegacy::RelatedFiles(path));
      return relatedFilesWatermark(files, "OpenCode");
    }
    return databaseWatermark(path);
  }
  return fileWatermark(path);
}

}  // namespace strovia::capture::internal
