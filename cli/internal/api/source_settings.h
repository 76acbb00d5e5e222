// The capture sources as the desktop application sees them: the entries of
// "sources.json" (or this machine's default sources when there is no such
// file) with their state and counts, next to the sources the system would
// find on its own. Read-only: nothing here writes the sources file.
//
// The settings routes, the dashboard, the sources list and the sync boundary
// all build on sourceSettings, so they agree on which sources exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/capture/source_config.h"
#include "core/capture/sources_file.h"
#include "core/store/sqlite/archive_state.h"

namespace strovia::sqlite {
class Store;
}

namespace strovia::api {

struct Server;

// One entry of the source configuration.
struct sourceSettingDTO {
  std::string id;          // sourceSettingID of the type and the expanded path
  std::string name;        // sourceDisplayName
  std::string sourceType;  // as written in the file
  std::string path;        // the root with "~" expanded
  bool enabled = true;     // an absent flag means true
  bool exists = false;     // anything at the path
  // "disabled", "missing_path", "ready" (nothing imported yet) or "watching".
  std::string status;
  std::string accountHint;
  std::string machineId;
  int64_t sessions = 0;  // archived sessions under the path
  int64_t files = 0;     // import states under the path
};
constexpr auto JsonFields(const sourceSettingDTO*) {
  using D = sourceSettingDTO;
  return std::tuple{
      json::Field{"id", &D::id},
      json::Field{"name", &D::name},
      json::Field{"sourceType", &D::sourceType},
      json::Field{"path", &D::path},
      json::Field{"enabled", &D::enabled},
      json::Field{"exists", &D::exists},
      json::Field{"status", &D::status},
      json::Field{"accountHint", &D::accountHint},
      json::Field{"machineId", &D::machineId},
      json::Field{"sessions", &D::sessions},
      json::Field{"files", &D::files},
  };
}

// One source the system finds on this machine by itself.
struct sourceOptionDTO {
  std::string id;
  std::string name;  // the label of the type
  std::string sourceType;
  std::string path;  // expanded
  std::string accountHint;
};
constexpr auto JsonFields(const sourceOptionDTO*) {
  using D = sourceOptionDTO;
  return std::tuple{json::Field{"id", &D::id}, json::Field{"name", &D::name},
                    json::Field{"sourceType", &D::sourceType}, json::Field{"path", &D::path},
                    json::Field{"accountHint", &D::accountHint}};
}

struct sourceSettingsDTO {
  std::string path;  // sources.json in the data directory
  std::string mode;  // "default" (no file), "configured" or "invalid" (not parseable)
  bool valid = false;
  std::string error;  // parse or validation failure; omitted when empty
  bool editable = false;
  std::string editStatus = "read_only";
  std::vector<sourceSettingDTO> items;
  std::vector<sourceOptionDTO> available;
};
constexpr auto JsonFields(const sourceSettingsDTO*) {
  using D = sourceSettingsDTO;
  return std::tuple{
      json::Field{"path", &D::path},         json::Field{"mode", &D::mode},
      json::Field{"valid", &D::valid},       json::Field{"error", &D::error, json::kOmitEmpty},
      json::Field{"editable", &D::editable}, json::Field{"editStatus", &D::editStatus},
      json::Field{"items", &D::items},       json::Field{"available", &D::available},
  };
}

// $HOME trimmed and cleaned when not blank, else the user's home directory
// from the system, else ".".
std::string defaultHomeDir();

// "<type trimmed>:<root cleaned>" (an empty root cleans to ".").
std::string sourceSettingID(std::string_view source_type, std::string_view root);

// The display name trimmed, else the label of the source type.
std::string sourceDisplayName(std::string_view display_name, std::string_view source_type);

// Import states of exactly that type whose cleaned path is the cleaned root
// or lies below it; 0 for a blank root.
int64_t countImportStatesForRoot(const std::vector<sqlite::ImportState>& states,
                                 std::string_view source_type, std::string_view root);
// Sessions of exactly that type whose metadata "source_path" (trimmed, not
// blank, cleaned) is the cleaned root or lies below it; 0 for a blank root.
int64_t countSessionsForRoot(const std::vector<schema::Session>& sessions,
                             std::string_view source_type, std::string_view root);

// The default sources of this machine, roots expanded.
std::vector<sourceOptionDTO> sourceOptionDTOs(const std::vector<capture::SourceConfig>& configs);

// What the sources file holds, before any count: the mode, the parse or
// validation failure, and the entries (the default ones without a file;
// none when the file does not parse). Fails only when the file exists but
// cannot be read ("read sources config: ...").
struct sourceEntries {
  std::string path;
  std::string mode;
  bool valid = false;
  std::string error;
  std::vector<capture::LocalSource> entries;
};
base::Result<sourceEntries> loadSourceEntries(std::string_view data_dir);

// The root of an entry with "~" expanded against defaultHomeDir.
std::string expandedSourceRoot(std::string_view root);

// The whole source configuration with its counts. Fails on an unreadable
// sources file and on the store's failures (texts unchanged).
base::Result<sourceSettingsDTO> sourceSettings(sqlite::Store& store, std::string_view data_dir);

}  // namespace strovia::api
