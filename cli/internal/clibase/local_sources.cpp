#include "cli/internal/clibase/local_sources.h"

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/capture/source_config.h"
#include "core/machine/identity.h"

namespace strovia::clibase {

std::string sourceConfigPath(std::string_view data_dir) {
  return base::filepath::Join(data_dir, "sources.json");
}

std::string defaultHomeDir() {
  auto home = base::filepath::HomeDir();
  if (!home || base::TrimSpace(*home).empty()) return ".";
  return *home;
}

std::string sourceListLabel(std::string_view source_type) {
  const agents::Agent* agent = agents::Find(source_type);
  return std::string(agent != nullptr ? agent->ListLabel : source_type);
}

std::string displaySourceValue(std::string_view value) {
  return base::TrimSpace(value).empty() ? "-" : std::string(value);
}

bool sourcePathExists(std::string_view path) { return base::Stat(path).has_value(); }

void applyDefaultLocalSourceMachineID(std::vector<capture::LocalSource>& entries,
                                      std::string_view machine_id) {
  for (auto& entry : entries) {
    const std::string_view current = base::TrimSpace(entry.MachineID);
    if (current.empty() || current == "local" || current == capture::kDefaultMachineID) {
      entry.MachineID = std::string(machine_id);
    }
  }
}

base::Result<DisplayedSources> loadLocalSourcesForDisplay(std::string_view data_dir,
                                                          RootProblems roots) {
  const std::string path = sourceConfigPath(data_dir);
  capture::LoadedSourcesFile loaded = roots == RootProblems::kShow
                                          ? capture::LoadLocalSourcesFileForCapture(path)
                                          : capture::LoadLocalSourcesFile(path);
  if (!loaded.Config) return base::Fail(loaded.Config.error());
  DisplayedSources shown;
  if (loaded.Found) {
    shown.Entries = std::move(loaded.Config->Sources);
    shown.Origin = kSourcesConfigured;
  } else {
    shown.Entries = capture::DefaultLocalSources(defaultHomeDir());
    shown.Origin = kSourcesDefault;
  }
  // The identity only fills in placeholders: without one the entries are
  // still worth showing.
  if (auto identity = machine::LoadOrCreate(data_dir)) {
    applyDefaultLocalSourceMachineID(shown.Entries, identity->ID);
  }
  return shown;
}

}  // namespace strovia::clibase
