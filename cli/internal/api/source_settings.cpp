/*
 * Builds the source list in two passes. loadSourceEntries first settles which entries count and
 * whether they are usable; sourceSettings then expands each root and derives the id, the counts
 * and the status from that expanded path. Import states and sessions are read from the store once
 * and scanned again for each entry. Nothing is cached, so a later call sees changes to the file,
 * the home directory and the archive.
 */
#include "cli/internal/api/source_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/internal/apiserve/query.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import_state.h"

namespace strovia::api {

using apiserve::sourceLabel;

namespace {

namespace fp = base::filepath;

// The cleaned path is the root or lies below it. A blank root has nothing
// under it.
bool UnderRoot(std::string_view path, const std::string& root) {
  // Only the path is cleaned here, so callers must pass a root that is already cleaned.
  const std::string p = fp::Clean(path);
  // The character after the prefix must be a slash, which keeps sibling folders apart: with root
  // "/a/b", "/a/b/c" has '/' at index 4 and matches, while "/a/bc" has 'c' there and does not.
  return p == root ||
         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

std::string SystemHomeDir() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, so a fixed size stands in for it.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r reports a user without an entry by returning 0 and leaving found null, so both are
  // checked.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  // pw_dir points into buffer; the returned string copies it before buffer goes away.
  return found->pw_dir;
}

}  // namespace

std::string defaultHomeDir() {
  // HOME is read on each call, so a changed value counts at once; the route tests rely on this.
  if (const char* env = std::getenv("HOME"); env != nullptr) {
    std::string_view home = base::TrimSpace(env);
    if (!home.empty()) return fp::Clean(home);
  }
  std::string home = SystemHomeDir();
  if (!home.empty()) return home;
  return ".";
}

std::string sourceSettingID(std::string_view source_type, std::string_view root) {
  // Type " x " with root "/u//logs/" gives "x:/u/logs". Callers pass the expanded root, so
  // "~/logs" and its full path share one id.
  return std::string(base::TrimSpace(source_type)) + ":" + fp::Clean(root);
}

std::string sourceDisplayName(std::string_view display_name, std::string_view source_type) {
  std::string_view name = base::TrimSpace(display_name);
  if (!name.empty()) return std::string(name);
  return sourceLabel(source_type);
}

int64_t countImportStatesForRoot(const std::vector<sqlite::ImportState>& states,
                                 std::string_view source_type, std::string_view root) {
  // Must come before Clean, which would turn an empty root into "." and hide that it was blank.
  if (base::TrimSpace(root).empty()) return 0;
  const std::string r = fp::Clean(root);
  int64_t n = 0;
  for (const sqlite::ImportState& s : states) {
    if (s.SourceType == source_type && UnderRoot(s.SourcePath, r)) ++n;
  }
  return n;
}

int64_t countSessionsForRoot(const std::vector<schema::Session>& sessions,
                             std::string_view source_type, std::string_view root) {
  if (base::TrimSpace(root).empty()) return 0;
  const std::string r = fp::Clean(root);
  int64_t n = 0;
  for (const schema::Session& s : sessions) {
    if (s.SourceType != source_type) continue;
    auto it = s.Metadata.find("source_path");
    // A session without a recorded path cannot be placed under a root, so it is left out of the
    // count.
    if (it == s.Metadata.end()) continue;
    std::string_view path = base::TrimSpace(it->second);
    if (!path.empty() && UnderRoot(path, r)) ++n;
  }
  return n;
}

std::string expandedSourceRoot(std::string_view root) {
  auto expanded = fp::ExpandHome(root, defaultHomeDir());
  // A root that cannot be expanded is used as written instead of failing the whole list.
  return expanded ? *expanded : std::string(root);
}

std::vector<sourceOptionDTO> sourceOptionDTOs(const std::vector<capture::SourceConfig>& configs) {
  std::vector<sourceOptionDTO> out;
  out.reserve(configs.size());
  for (const capture::SourceConfig& c : configs) {
    const std::string path = expandedSourceRoot(c.Root);
    // The id is built the same way as for configured entries, so an option and an entry with the
    // same type and folder can be matched by id.
    out.push_back(sourceOptionDTO{sourceSettingID(c.SourceType, path), sourceLabel(c.SourceType),
                                  c.SourceType, path, c.AccountHint});
  }
  return out;
}

base::Result<sourceEntries> loadSourceEntries(std::string_view data_dir) {
  sourceEntries out;
  out.path = fp::Join(data_dir, "sources.json");
  capture::LoadedSourcesFile loaded = capture::LoadLocalSourcesFileForEdit(out.path);
  if (!loaded.Found) {
    // Not found with an error: the file exists but could not be read.
    if (!loaded.Config) return base::Fail(loaded.Config.error());
    out.mode = "default";
    out.valid = true;
    out.entries = capture::DefaultLocalSources(defaultHomeDir());
    return out;
  }
  // A file that does not parse is a result to show, not a failure of the call.
  if (!loaded.Config) {
    out.mode = "invalid";
    out.valid = false;
    out.error = loaded.Config.error().message();
    return out;
  }
  out.mode = "configured";
  out.entries = std::move(loaded.Config->Sources);
  capture::LocalSourcesConfig config;
  // Validation works on a copy, so the entries are still returned when it fails: the mode stays
  // "configured", valid stays false and error tells why.
  config.Sources = out.entries;
  if (auto st = config.Validate(); st) {
    out.valid = true;
  } else {
    out.error = st.error().message();
  }
  return out;
}

base::Result<sourceSettingsDTO> sourceSettings(sqlite::Store& store, std::string_view data_dir) {
  sourceEntries entries = TRY(loadSourceEntries(data_dir));
  sourceSettingsDTO out;
  out.path = entries.path;
  out.mode = entries.mode;
  out.valid = entries.valid;
  out.error = entries.error;
  out.available = sourceOptionDTOs(capture::DefaultSourceConfigs(defaultHomeDir()));

  std::vector<sqlite::ImportState> states = TRY(sqlite::ListImportStates(store));
  std::vector<schema::Session> sessions = TRY(store.ListSessions());

  out.items.reserve(entries.entries.size());
  // Entries are counted independently: where one root lies inside another, the same session counts
  // for both, so the sums can exceed the archive's totals.
  for (const capture::LocalSource& e : entries.entries) {
    sourceSettingDTO item;
    item.path = expandedSourceRoot(e.RootPath);
    item.id = sourceSettingID(e.SourceType, item.path);
    item.name = sourceDisplayName(e.DisplayName, e.SourceType);
    item.sourceType = e.SourceType;
    item.files = countImportStatesForRoot(states, e.SourceType, item.path);
    // A type that does not parse leaves sessions at 0, while files above is matched on the text as
    // written.
    if (auto type = schema::ParseSourceType(e.SourceType); type) {
      item.sessions = countSessionsForRoot(sessions, *type, item.path);
    }
    item.enabled = e.EnabledValue();
    item.exists = base::Stat(item.path).has_value();
    // The first match wins: a disabled entry whose folder is gone shows "disabled", not
    // "missing_path".
    if (!item.enabled) {
      item.status = "disabled";
    } else if (!item.exists) {
      item.status = "missing_path";
    } else if (item.files == 0) {
      item.status = "ready";
    } else {
      item.status = "watching";
    }
    item.accountHint = e.AccountHint;
    item.machineId = e.MachineID;
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace strovia::api
