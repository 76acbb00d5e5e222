// The sources file "sources.json" in the data directory: the sources the
// user chose to capture, each with an on/off switch and optional display
// name, account hint and machine id. The command line and the desktop
// application write it, the local API and the daemon read it.
//
// The file is one JSON object {"sources": [...]}, written whole to a
// temporary sibling and renamed into place, with two-space indentation and
// a final line feed (mode 0600 when created, its directory 0700). Nothing
// locks it: the last writer wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/json.h"
#include "core/capture/source_config.h"

namespace strovia::capture {

// One entry, members in the order they are written.
struct LocalSource {
  std::string SourceType;  // read leniently (trimmed, lower-cased), stored as written
  std::string RootPath;  // a directory, or a database file for conductor, hermes, opencode, t3_code
  std::optional<bool> Enabled;  // unset (written as null) means enabled
  std::string DisplayName;      // written only when not empty
  std::string AccountHint;      // written only when not empty
  std::string MachineID;        // written only when not empty

  // True when the flag is unset, else the flag.
  bool EnabledValue() const { return Enabled.value_or(true); }

  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

constexpr auto JsonFields(const LocalSource*) {
  return std::tuple{json::Field{"source_type", &LocalSource::SourceType},
                    json::Field{"root_path", &LocalSource::RootPath},
                    json::Field{"enabled", &LocalSource::Enabled},
                    json::Field{"display_name", &LocalSource::DisplayName, json::kOmitEmpty},
                    json::Field{"account_hint", &LocalSource::AccountHint, json::kOmitEmpty},
                    json::Field{"machine_id", &LocalSource::MachineID, json::kOmitEmpty}};
}

// The document.
struct LocalSourcesConfig {
  std::vector<LocalSource> Sources;
  // Whether the list exists as an array (it was read as one, or edited): an
  // empty list that never held an entry is written as null, an emptied one
  // as [].
  bool SourcesListed = false;

  // The first problem, checked entry by entry in file order (indexes from
  // 0): an unknown or unsupported source type, a blank root_path, a second
  // entry of one identity (disabled entries included), and, for enabled
  // entries only, a root that cannot be queried or is of the wrong kind
  // (a directory; conductor, hermes, opencode and t3_code also accept a
  // regular file).
  base::Status Validate() const;
  // The same without the checks of the roots, and with a second entry of
  // one identity allowed: what capture needs, since it passes over a source
  // whose root is missing and reports it instead, and reads a root that the
  // file names twice once (SourceConfigs).
  base::Status ValidateEntries() const;

  // The enabled entries as SourceConfig values in file order, later entries
  // of an identity already taken dropped. Does not validate: an unreadable
  // source type fails with the enumeration error alone.
  base::Result<std::vector<SourceConfig>> SourceConfigs() const;

  // Replaces the first entry of the same identity in place (keeping its
  // display name when `display_name` is blank), else appends. The stored
  // root is expanded and normalized; the names are trimmed; the enabled flag
  // is always set.
  void SetNamed(std::string_view source_type, std::string_view root, std::string_view display_name,
                std::string_view account_hint, std::string_view machine_id, bool enabled);
  void Set(std::string_view source_type, std::string_view root, std::string_view account_hint,
           std::string_view machine_id, bool enabled);

  // Drops every entry of that identity; whether any was dropped.
  bool Remove(std::string_view source_type, std::string_view root);
};

// What a load found. `Found` is false only when the file does not exist or
// could not be read; a file that exists but fails to parse or validate is
// found, with the failure in `Config`.
struct LoadedSourcesFile {
  bool Found = false;
  base::Result<LocalSourcesConfig> Config = LocalSourcesConfig{};
};

// Missing file: not found, no entries, no error. Errors: "read sources
// config: ..." (not found), "parse sources config: ..." (found), and the
// Validate failure (found).
LoadedSourcesFile LoadLocalSourcesFile(std::string_view path);
// The same without validation, so that a file that no longer validates can
// still be opened and changed.
LoadedSourcesFile LoadLocalSourcesFileForEdit(std::string_view path);

// The same, validating only the entries (ValidateEntries): an enabled entry
// whose root is missing, unreadable or of the wrong kind loads, so that one
// vanished folder does not stop the capture of every other source. Capture
// and the listings say what is wrong with such a root (SourceRootProblem).
LoadedSourcesFile LoadLocalSourcesFileForCapture(std::string_view path);

// What keeps an enabled entry's root from being captured, or OK (a disabled
// entry, or an unreadable source type, has no root problem): what Validate
// says of the root without its "sources config source <i> " ("root_path
// <R>: <stat error>", "root_path <R> is not a directory", "root_path <R> is
// not a regular file"), or, for a root that passes those, "root_path <R>:
// open <R>: <error>" when it cannot be opened for reading. <R> is the
// expanded, normalized root.
base::Status SourceRootProblem(const LocalSource& s);

// Validates first (its error, disk untouched), then replaces the whole file
// atomically, keeping an existing file's permissions. Errors: "create
// sources config dir: ...", "encode sources config: ...", "write sources
// config: ..." (a failure leaves the previous file as it was).
base::Status SaveLocalSourcesFile(std::string_view path, const LocalSourcesConfig& config);

// The entries of a new sources file: one enabled entry per default source
// of `home`, in that order, with account hint "local" and machine id
// "machine_unconfigured" where the default gives none.
std::vector<LocalSource> DefaultLocalSources(std::string_view home,
                                             const Getenv& env = ProcessEnv());

}  // namespace strovia::capture
