/*
 * Handles four subcommands that show, edit and probe the sources capture reads from, each taking
 * arguments and two streams and returning a status. A handler first binds its options to local
 * variables, then parses, and only then uses the values, because the data directory itself is an
 * option. The two editing handlers take the source word from the first argument and parse the
 * rest, then load the list, change it in memory and save it. Their success line is printed only
 * after the save, so an early return leaves the stored file alone.
 */
#include "cli/internal/cli/sources_command.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/cli/import_command.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/local_sources.h"
#include "core/agents/agents.h"
#include "core/base/context.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/capture/detect.h"
#include "core/capture/source_config.h"
#include "core/machine/identity.h"

namespace strovia::cli {

namespace {

// The words that ask an option set for its usage.
bool isHelpWord(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help";
}

// The normalized word of the first argument, or a usage error.
base::Result<std::string> sourceWord(const Args& args) {
  if (args.empty()) return base::Fail(clibase::UsageError("sources failed: source is required"));
  // The source types capture reads, one per agent; the archive's "import"
  // is not one.
  const std::string word = base::ToLower(base::TrimSpace(args[0]));
  if (agents::Find(word) != nullptr) return word;
  return base::Fail(
      clibase::UsageError("sources failed: unsupported source " + base::Quote(args[0])));
}

// The option set every subcommand shares: --data-dir, and the root under its
// two names when `with_path`.
struct SourceFlags {
  // The option set holds pointers to the two strings below, so a SourceFlags must stay where it is
  // once defineSourceFlags has run. Moving it would leave parsing to write into the old object.
  std::unique_ptr<base::FlagSet> fs;
  std::string data_dir;
  std::string path;
};

void defineSourceFlags(SourceFlags& f, std::string name, bool with_path, std::ostream& err) {
  f.fs = clibase::newFlagSet(std::move(name), err);
  f.fs->StringVar(&f.data_dir, "data-dir", clibase::defaultDataDir(),
                  "local Strovia data directory");
  if (with_path) {
    // Both names write to the same string, so the handlers need to look at one field only, and a
    // later option overwrites an earlier one.
    f.fs->StringVar(&f.path, "path", "", "source root directory or database path");
    f.fs->StringVar(&f.path, "root", "", "source root directory or database path");
  }
}

// A path of spaces alone counts as missing. This only checks: f.path keeps its text as given, and
// callers expand it themselves.
base::Status requirePath(const SourceFlags& f) {
  if (!base::TrimSpace(f.path).empty()) return base::Ok();
  return base::Fail(clibase::UsageError("sources failed: --path or --root is required"));
}

// The identity's id, created when missing; "local" when it cannot be had.
std::string defaultMachineID(std::string_view data_dir) {
  // A failure here is not passed on, so an unreadable identity does not stop `set`; the entry is
  // then stored with the fallback word.
  auto identity = machine::LoadOrCreate(data_dir);
  return identity ? identity->ID : std::string(capture::kDefaultAccountHint);
}

}  // namespace

std::vector<capture::LocalSource> disableMissingLocalSources(
    std::vector<capture::LocalSource> entries) {
  for (auto& entry : entries) {
    // What counts is the effective value, so an entry that never set the field but reads as
    // enabled is examined too. Entries already off are skipped and keep what they stored.
    if (!entry.EnabledValue()) continue;
    auto info = base::Stat(capture::ExpandHome(entry.RootPath));
    if (!info && base::Is(info.error(), base::ErrNotExist)) entry.Enabled = false;
  }
  return entries;
}

base::Status runSourcesList(const Args& args, std::ostream& out, std::ostream& err) {
  SourceFlags f;
  defineSourceFlags(f, "sources list", false, err);
  if (!clibase::parseFlags(*f.fs, args)) return base::Fail(clibase::Reported(kStatusUsage));
  // kShow keeps entries with a bad root in the result instead of failing the load, which is what
  // lets the loop below report them one by one.
  auto sources = clibase::loadLocalSourcesForDisplay(f.data_dir, clibase::RootProblems::kShow);
  if (!sources) {
    return base::Fail(base::Wrap(sources.error(), "sources failed"));
  }
  const bool configured = sources->Origin == clibase::kSourcesConfigured;
  out << fmt::format("sources config: {} ({})\n", clibase::sourceConfigPath(f.data_dir),
                     sources->Origin);
  for (const capture::LocalSource& source : sources->Entries) {
    // Trimming only decides which name is used. A display name of two spaces falls back to the
    // label, while " Work Codex" is printed with its leading space.
    const std::string name = base::TrimSpace(source.DisplayName).empty()
                                 ? clibase::sourceListLabel(source.SourceType)
                                 : source.DisplayName;
    const std::string root = capture::ExpandHome(source.RootPath);
    out << fmt::format("- {} enabled={} path={} account_hint={} machine_id={} exists={}\n", name,
                       source.EnabledValue(), root, clibase::displaySourceValue(source.AccountHint),
                       clibase::displaySourceValue(source.MachineID),
                       clibase::sourcePathExists(root));
    // A default location that does not exist is simply an agent not used
    // here; a configured one is a source that capture passes over.
    if (!configured) continue;
    // A failed status here is the problem itself, and its message is printed. An entry that is
    // turned off yields none, so a disabled source with a missing root shows exists=false and no
    // problem line.
    if (auto problem = capture::SourceRootProblem(source); !problem) {
      out << fmt::format(
          "  problem: {}; capture passes over this source until the path is back or the source is "
          "removed (sources remove)\n",
          problem.error().message());
    }
  }
  return base::Ok();
}

// The checks run from cheap to costly: source word, options, presence of a path, kind of the path,
// and last the stored file. Nothing is written to the sources file before all of them pass.
base::Status runSourcesSet(const Args& args, std::ostream& out, std::ostream& err) {
  SourceFlags f;
  defineSourceFlags(f, "sources set", true, err);
  std::string account_hint, machine_id, name;
  bool enabled = true;
  f.fs->StringVar(&account_hint, "account-hint", std::string(capture::kDefaultAccountHint),
                  "local account hint");
  f.fs->StringVar(&machine_id, "machine-id", "", "local machine id");
  f.fs->StringVar(&name, "name", "", "user-facing source name");
  f.fs->BoolVar(&enabled, "enabled", true, "enable this source");
  // A help word in the source word's place asks for the usage, as it does
  // after the word.
  if (!args.empty() && isHelpWord(args[0])) {
    (void)clibase::parseFlags(*f.fs, args);
    // Reported carries the exit status alone, since parseFlags has already printed the usage.
    return base::Fail(clibase::Reported(kStatusUsage));
  }
  const base::Result<std::string> source_type = sourceWord(args);
  if (!source_type) return base::Fail(source_type.error());
  // Skipping the first argument is valid because sourceWord fails on an empty list, so at least
  // one argument exists here.
  if (!clibase::parseFlags(*f.fs, Args(args.begin() + 1, args.end()))) {
    return base::Fail(clibase::Reported(kStatusUsage));
  }

  // This must follow parsing, since --data-dir decides whose identity is read. An explicit
  // --machine-id leaves the identity untouched.
  if (base::TrimSpace(machine_id).empty()) machine_id = defaultMachineID(f.data_dir);
  TRY(requirePath(f));
  // The expanded form is what gets examined, stored and printed: "~/codex/" becomes the home
  // directory plus "/codex".
  const std::string root = capture::ExpandHome(f.path);
  auto info = base::Stat(root);
  if (!info) {
    // Wrapped as a usage error so that a mistyped path exits with 2, not with the 1 of a failed
    // load or save.
    return base::Fail(
        clibase::UsageError(base::Wrapf(info.error(), "sources failed: path {}", root)));
  }
  if (!isDatabaseSource(*source_type) && !info->IsDir()) {
    return base::Fail(
        clibase::UsageError(fmt::format("sources failed: path {} is not a directory", root)));
  }
  // Database sources may name either a directory or the database file, so only other kinds are
  // refused, for example the device /dev/null.
  if (isDatabaseSource(*source_type) && !info->IsDir() && !info->IsRegular()) {
    return base::Fail(
        clibase::UsageError(fmt::format("sources failed: path {} is not a regular file", root)));
  }

  const std::string config_path = clibase::sourceConfigPath(f.data_dir);
  // Unlike the load in runSourcesRemove, this one validates, so an enabled entry whose root has
  // vanished makes `set` fail even when the new entry is fine.
  capture::LoadedSourcesFile loaded = capture::LoadLocalSourcesFile(config_path);
  if (!loaded.Config) {
    return base::Fail(base::Wrap(loaded.Config.error(), "sources failed"));
  }
  capture::LocalSourcesConfig config = std::move(*loaded.Config);  // empty when there is no file
  // An entry with the same type and root is replaced in its place. An empty name keeps the stored
  // one, but an account hint left out goes back to its default.
  config.SetNamed(*source_type, root, name, account_hint, machine_id, enabled);
  if (auto saved = capture::SaveLocalSourcesFile(config_path, config); !saved) {
    return base::Fail(base::Wrap(saved.error(), "sources failed"));
  }
  out << fmt::format("source {} path={} enabled={}\n", *source_type, root, enabled);
  return base::Ok();
}

// Looks at the given path and prints the type found; the sources file is neither read nor changed.
base::Status runSourcesDetect(const Args& args, std::ostream& out, std::ostream& err) {
  SourceFlags f;
  defineSourceFlags(f, "sources detect", true, err);
  if (!clibase::parseFlags(*f.fs, args)) return base::Fail(clibase::Reported(kStatusUsage));
  TRY(requirePath(f));
  auto detected =
      capture::DetectSourceType(base::Context::Background(), capture::ExpandHome(f.path));
  if (!detected) {
    return base::Fail(base::Wrap(detected.error(), "sources failed"));
  }
  out << "source_type=" << *detected << "\n";
  return base::Ok();
}

base::Status runSourcesRemove(const Args& args, std::ostream& out, std::ostream& err) {
  SourceFlags f;
  defineSourceFlags(f, "sources remove", true, err);
  if (!args.empty() && isHelpWord(args[0])) {
    (void)clibase::parseFlags(*f.fs, args);
    return base::Fail(clibase::Reported(kStatusUsage));
  }
  const base::Result<std::string> source_type = sourceWord(args);
  if (!source_type) return base::Fail(source_type.error());
  if (!clibase::parseFlags(*f.fs, Args(args.begin() + 1, args.end()))) {
    return base::Fail(clibase::Reported(kStatusUsage));
  }
  TRY(requirePath(f));

  // Read without validating: removing is how a file with a vanished root
  // gets repaired.
  const std::string config_path = clibase::sourceConfigPath(f.data_dir);
  capture::LoadedSourcesFile loaded = capture::LoadLocalSourcesFileForEdit(config_path);
  if (!loaded.Config) {
    return base::Fail(base::Wrap(loaded.Config.error(), "sources failed"));
  }
  capture::LocalSourcesConfig config = std::move(*loaded.Config);
  // Without a file the defaults are in effect but stored nowhere. They are written out as an
  // explicit list before the removal, so that dropping one of them can be recorded and the others
  // survive.
  if (!loaded.Found) {
    config.Sources = capture::DefaultLocalSources(clibase::defaultHomeDir());
    config.SourcesListed = true;
  }
  const std::string root = capture::ExpandHome(f.path);
  // False means no entry matched both type and root. Returning here, before the save, keeps the
  // file as it was, or absent.
  if (!config.Remove(*source_type, f.path)) {
    return base::Fail(
        base::Errorf("sources failed: source {} path {} is not configured", *source_type, root));
  }
  // Saving validates every enabled root, so another vanished one would block this removal. Turning
  // such entries off lets the save succeed while keeping them in the list.
  config.Sources = disableMissingLocalSources(std::move(config.Sources));
  if (auto saved = capture::SaveLocalSourcesFile(config_path, config); !saved) {
    return base::Fail(base::Wrap(saved.error(), "sources failed"));
  }
  out << fmt::format("removed source {} path={}\n", *source_type, root);
  return base::Ok();
}

}  // namespace strovia::cli
