// The files beside a Cline file that its parse reads: the manifest of a
// current session, the sibling files and task histories of a legacy task.
#include <algorithm>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/cline/cline.h"

namespace strovia::parsers::cline {
namespace {

namespace fp = base::filepath;

// Names are compared after lowering the file's own name, so every entry here must be in lower
// case.
constexpr std::string_view kLegacyTaskFiles[] = {"api_conversation_history.json",
                                                 "claude_messages.json", "ui_messages.json"};

// Absolute and cleaned; blank stays blank.
std::string normalized(std::string_view path) {
  if (base::TrimSpace(path).empty()) return "";
  auto abs = fp::Abs(path);
  // When no absolute path can be had, the cleaned one still lets duplicates be recognised.
  return abs ? *abs : fp::Clean(path);
}

}  // namespace

// Gathers candidate paths from the file's name and place, then keeps those that exist. Other file
// names yield at most the file itself.
base::Result<std::vector<std::string>> RelatedFiles(std::string_view path) {
  const std::string dir = fp::Dir(path);
  const std::string file = fp::Base(path);
  const std::string lower = base::ToLower(file);
  std::vector<std::string> candidates = {std::string(path)};
  if (lower.ends_with(".messages.json")) {
    constexpr std::string_view kSuffix = ".messages.json";
    std::string session =
        file.ends_with(kSuffix) ? file.substr(0, file.size() - kSuffix.size()) : file;
    // "dir/a.messages.json" leads to "dir/a.json", and the next line adds "dir/dir.json", a
    // manifest named after the directory.
    candidates.push_back(fp::Join(dir, session + ".json"));
    candidates.push_back(fp::Join(dir, fp::Base(dir) + ".json"));
  } else if (std::find(std::begin(kLegacyTaskFiles), std::end(kLegacyTaskFiles), lower) !=
             std::end(kLegacyTaskFiles)) {
    // The siblings include the file itself; the duplicate is removed below.
    for (std::string_view sibling : kLegacyTaskFiles) candidates.push_back(fp::Join(dir, sibling));
    candidates.push_back(fp::Join(dir, "task_metadata.json"));
    // For "root/tasks/t1/ui_messages.json", tasks is "root/tasks" and parent is "root".
    const std::string tasks = fp::Dir(dir);
    const std::string parent = fp::Dir(tasks);
    candidates.push_back(fp::Join(parent, "state", "taskHistory.json"));
    candidates.push_back(fp::Join(parent, "taskHistory.json"));
    candidates.push_back(fp::Join(tasks, "taskHistory.json"));
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    std::string n = normalized(c);
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    // Lstat() does not follow symbolic links, so a link is not a regular file and is left out.
    // Missing files are skipped without an error, and the result can be empty.
    auto info = base::Lstat(n);
    if (info && info->IsRegular()) out.push_back(std::move(n));
  }
  // The order is alphabetical and says nothing about which history takes precedence.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace strovia::parsers::cline
