#include "core/capture/sources_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/schema/schema.h"

namespace strovia::capture {

namespace {

// The file as written: a list that never existed stays null.
struct SourcesDocument {
  std::optional<std::vector<LocalSource>> Sources;
};

constexpr auto JsonFields(const SourcesDocument*) {
  return std::tuple{json::Field{"sources", &SourcesDocument::Sources}};
}

// A database agent's root may be the database file itself.
bool acceptsDatabaseFile(std::string_view type) {
  const agents::Agent* agent = agents::Find(type);
  return agent != nullptr && agent->Database != nullptr;
}

// The entry's identity key, or nullopt when its type cannot be read.
std::optional<std::string> entryKey(const LocalSource& s) {
  auto type = schema::ParseSourceType(s.SourceType);
  if (!type) return std::nullopt;
  return internal::sourceConfigKey(*type, s.RootPath);
}

std::string givenKey(std::string_view source_type, std::string_view root) {
  auto type = schema::ParseSourceType(source_type);
  return internal::sourceConfigKey(type ? std::string_view(*type) : source_type, root);
}

enum class Check { kNone, kEntries, kAll };

LoadedSourcesFile load(std::string_view path, Check check) {
  LoadedSourcesFile out;
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return out;
    out.Config = base::Fail(base::Wrap(data.error(), "read sources config"));
    return out;
  }
  out.Found = true;
  SourcesDocument doc;
  if (auto st = json::Unmarshal(*data, doc); !st) {
    out.Config = base::Fail(base::Wrap(st.error(), "parse sources config"));
    return out;
  }
  LocalSourcesConfig config;
  if (doc.Sources) {
    config.Sources = std::move(*doc.Sources);
    config.SourcesListed = true;
  }
  if (check != Check::kNone) {
    auto st = check == Check::kAll ? config.Validate() : config.ValidateEntries();
    if (!st) {
      out.Config = base::Fail(st.error());
      return out;
    }
  }
  out.Config = std::move(config);
  return out;
}

// The entry's own problems (type, blank root, a second entry of one
// identity unless repeats are allowed), each message naming the entry by
// index. `keys` collects the identities seen so far.
base::Status validateEntry(size_t i, const LocalSource& s, std::vector<std::string>& keys,
                           bool allow_repeats) {
  auto type = schema::ParseSourceType(s.SourceType);
  if (!type) return base::Fail(base::Wrapf(type.error(), "sources config source {}", i));
  // A source type without an agent ("import") names nothing to capture.
  if (agents::Find(*type) == nullptr) {
    return base::Fail(base::Errorf("sources config source {} unsupported source type {}", i,
                                   base::Quote(s.SourceType)));
  }
  if (base::TrimSpace(s.RootPath).empty()) {
    return base::Fail(base::Errorf("sources config source {} root_path is required", i));
  }
  std::string key = internal::sourceConfigKey(*type, s.RootPath);
  for (const std::string& k : keys) {
    if (k == key && !allow_repeats) {
      return base::Fail(
          base::Errorf("sources config source {} duplicates {} {}", i, *type, s.RootPath));
    }
  }
  keys.push_back(std::move(key));
  return base::Ok();
}

// The checks of a root that validation makes: it can be examined, and is of
// the kind the agent reads.
base::Status rootStatusProblem(const LocalSource& s) {
  if (!s.EnabledValue()) return base::Ok();
  auto type = schema::ParseSourceType(s.SourceType);
  if (!type) return base::Ok();  // the entry's own problem, not its root's
  std::string root = internal::normalizePath(ExpandHome(s.RootPath));
  auto info = base::Stat(root);
  if (!info) return base::Fail(base::Wrapf(info.error(), "root_path {}", root));
  if (info->IsDir()) return base::Ok();
  if (!acceptsDatabaseFile(*type))
    return base::Fail(base::Errorf("root_path {} is not a directory", root));
  if (!info->IsRegular())
    return base::Fail(base::Errorf("root_path {} is not a regular file", root));
  return base::Ok();
}

// kAll: every check. kEntries, what capture needs: no root checks, and a
// root named twice ("/a/b" and "/a/b/", or "//a/b") is no error, since
// SourceConfigs reads it once (the first entry); the edits still refuse it.
base::Status validate(const std::vector<LocalSource>& sources, Check check) {
  const bool check_roots = check == Check::kAll;
  std::vector<std::string> keys;
  for (size_t i = 0; i < sources.size(); ++i) {
    TRY(validateEntry(i, sources[i], keys, /*allow_repeats=*/!check_roots));
    if (!check_roots) continue;
    if (auto st = rootStatusProblem(sources[i]); !st) {
      return base::Fail(base::WrapMessage(
          fmt::format("sources config source {} {}", i, st.error().message()), st.error()));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status SourceRootProblem(const LocalSource& s) {
  TRY(rootStatusProblem(s));
  if (!s.EnabledValue() || !schema::ParseSourceType(s.SourceType)) return base::Ok();
  // A root that can be examined but not read captures nothing either.
  std::string root = internal::normalizePath(ExpandHome(s.RootPath));
  const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return base::Fail(base::Wrapf(base::ErrnoError("open", root, errno), "root_path {}", root));
  ::close(fd);
  return base::Ok();
}

base::Status LocalSourcesConfig::Validate() const { return validate(Sources, Check::kAll); }

base::Status LocalSourcesConfig::ValidateEntries() const {
  return validate(Sources, Check::kEntries);
}

base::Result<std::vector<SourceConfig>> LocalSourcesConfig::SourceConfigs() const {
  std::vector<SourceConfig> out;
  for (const LocalSource& s : Sources) {
    if (!s.EnabledValue()) continue;
    std::string type = TRY(schema::ParseSourceType(s.SourceType));
    internal::appendSourceConfig(out, type, ExpandHome(s.RootPath), base::TrimSpace(s.DisplayName),
                                 s.AccountHint, s.MachineID);
  }
  return out;
}

void LocalSourcesConfig::SetNamed(std::string_view source_type, std::string_view root,
                                  std::string_view display_name, std::string_view account_hint,
                                  std::string_view machine_id, bool enabled) {
  LocalSource entry{std::string(source_type),
                    internal::normalizePath(ExpandHome(root)),
                    enabled,
                    std::string(base::TrimSpace(display_name)),
                    std::string(base::TrimSpace(account_hint)),
                    std::string(base::TrimSpace(machine_id))};
  SourcesListed = true;
  const std::string key = givenKey(source_type, root);
  for (LocalSource& s : Sources) {
    if (entryKey(s) != key) continue;
    if (entry.DisplayName.empty()) entry.DisplayName = s.DisplayName;
    s = std::move(entry);
    return;
  }
  Sources.push_back(std::move(entry));
}

void LocalSourcesConfig::Set(std::string_view source_type, std::string_view root,
                             std::string_view account_hint, std::string_view machine_id,
                             bool enabled) {
  SetNamed(source_type, root, "", account_hint, machine_id, enabled);
}

bool LocalSourcesConfig::Remove(std::string_view source_type, std::string_view root) {
  const std::string key = givenKey(source_type, root);
  const size_t before = Sources.size();
  if (before > 0) SourcesListed = true;  // emptied, it is written as []
  std::erase_if(Sources, [&](const LocalSource& s) { return entryKey(s) == key; });
  return Sources.size() != before;
}

LoadedSourcesFile LoadLocalSourcesFile(std::string_view path) { return load(path, Check::kAll); }

LoadedSourcesFile LoadLocalSourcesFileForEdit(std::string_view path) {
  return load(path, Check::kNone);
}

LoadedSourcesFile LoadLocalSourcesFileForCapture(std::string_view path) {
  return load(path, Check::kEntries);
}

base::Status SaveLocalSourcesFile(std::string_view path, const LocalSourcesConfig& config) {
  TRY(config.Validate());
  if (auto st = base::MkdirAll(base::filepath::Dir(path), base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create sources config dir"));
  }
  SourcesDocument doc;
  if (config.SourcesListed || !config.Sources.empty()) doc.Sources = config.Sources;
  auto text = json::MarshalIndent(doc);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode sources config"));
  text->push_back('\n');
  // Written whole beside the file and renamed over it: a crash mid-write
  // must not leave a torn file that every later start fails to read. The
  // file keeps the permissions it had, as a rewrite in place would.
  mode_t mode = base::kPrivateFileMode;
  if (auto info = base::Lstat(path); info && info->IsRegular()) mode = info->mode & 07777;
  if (auto st = base::WriteFileAtomic(path, *text, {.mode = mode}); !st) {
    return base::Fail(base::Wrap(st.error(), "write sources config"));
  }
  return base::Ok();
}

std::vector<LocalSource> DefaultLocalSources(std::string_view home, const Getenv& env) {
  std::vector<LocalSource> out;
  for (const SourceConfig& c : DefaultSourceConfigs(home, env)) {
    LocalSource s{c.SourceType, c.Root, true, "", c.AccountHint, c.MachineID};
    if (base::TrimSpace(s.AccountHint).empty()) s.AccountHint = kDefaultAccountHint;
    if (base::TrimSpace(s.MachineID).empty()) s.MachineID = kDefaultMachineID;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace strovia::capture
