// The agent sources as the command line shows them: the entries of
// "sources.json" in the data directory, or the default locations of the
// home directory when that file does not exist, with the machine identity's
// id in place of placeholder machine ids. Shared by `init`, `sources` and
// `sync enable`.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/capture/sources_file.h"

namespace strovia::clibase {

// Where the entries came from.
inline constexpr std::string_view kSourcesConfigured = "configured";  // sources.json
inline constexpr std::string_view kSourcesDefault = "default";  // the home directory's defaults

struct DisplayedSources {
  std::vector<capture::LocalSource> Entries;  // disabled ones included, in file order
  std::string Origin;                         // kSourcesConfigured or kSourcesDefault
};

// The data directory text joined with "sources.json".
std::string sourceConfigPath(std::string_view data_dir);

// The home directory ($HOME), or "." when it is unknown or blank.
std::string defaultHomeDir();

// The agent's list label ("cursor beta (export files)", "opencode (SQLite)",
// "T3 Code (SQLite)", "Conductor (SQLite)", "Hermes (SQLite)", the others
// their word); a type without an agent as itself.
std::string sourceListLabel(std::string_view source_type);

// "-" for a value that is blank after trimming, else the value untrimmed.
std::string displaySourceValue(std::string_view value);

// Whether the path can be examined (symbolic links followed), of any kind.
bool sourcePathExists(std::string_view path);

// Sets the machine id of every entry whose id is blank after trimming,
// "local" or "machine_unconfigured" to `machine_id`.
void applyDefaultLocalSourceMachineID(std::vector<capture::LocalSource>& entries,
                                      std::string_view machine_id);

// What a configured root that is missing, unreadable or of the wrong kind
// does to loading: fail it (the validation error), or load it, for the
// listing to show with its problem (capture::SourceRootProblem).
enum class RootProblems { kFail, kShow };

// Reads "sources.json" of the data directory (validated; its read, parse and
// validation errors are returned unchanged) or, when it does not exist, takes
// the defaults of defaultHomeDir(). Then loads or creates the machine
// identity and puts its id into placeholder machine ids; when the identity
// cannot be had the entries stay as they are and no error is reported.
base::Result<DisplayedSources> loadLocalSourcesForDisplay(std::string_view data_dir,
                                                          RootProblems roots = RootProblems::kFail);

}  // namespace strovia::clibase
