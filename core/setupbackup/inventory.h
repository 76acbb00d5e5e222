// Gathering an agent's selected setup files into a bundle.
//
// The walk never follows a symbolic link, never leaves the setup directory
// and never returns a partial bundle: the first failure fails it. Files are
// read while the walk runs (up to 512 MiB in all), so a bundle is held in
// memory whole. No threads, no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/setupbackup/bundle.h"

namespace strovia::setupbackup {

// The default selection of an agent: of "skills", "plugins", then for
// "codex" "config.toml" and "AGENTS.md", for "claude" "settings.json",
// "CLAUDE.md", "commands" and "agents", those for which an entry of any kind
// (not following a final link) exists in `setup_dir`, in that order.
std::vector<std::string> DefaultSelection(std::string_view agent, std::string_view setup_dir);

// A bundle of the selected paths below `setup_dir`: version 1, the agent,
// its allowed regular files sorted by path, the exclusions met ("symlink"
// for a link or a selected path with a link in it, "not supported setup
// data" for anything else refused, with nothing below a refused directory)
// and the standard warning. A file met twice is taken once.
//
// Errors: "unsupported agent"; "select setup paths explicitly" for an empty
// selection; "unsafe selected path"; the setup directory's open error
// unchanged; any failure to inspect, list or read an entry (a missing
// selected path among them); "selected setup file is not regular" when a
// file changed kind under the walk; ErrSetupSelectionExceedsLimits past
// 131072 entries visited, 32768 files, or 512 MiB in one file or in all;
// the context's error once it is done.
base::Result<Bundle> Inventory(const base::Context& ctx, std::string_view agent,
                               std::string_view setup_dir,
                               const std::vector<std::string>& selected);

}  // namespace strovia::setupbackup
