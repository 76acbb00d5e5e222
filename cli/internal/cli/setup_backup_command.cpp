#include "cli/internal/cli/setup_backup_command.h"

#include <algorithm>
#include <cstdlib>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/signal_cancel.h"
#include "cli/internal/credentials/resolve.h"
#include "core/base/context.h"
#include "core/base/text.h"
#include "core/redact/redact.h"
#include "core/setupbackup/cloud_client.h"
#include "core/setupbackup/inventory.h"
#include "core/setupbackup/restore.h"

namespace strovia::cli {

namespace {

// What `preview` prints: the bundle's preview and the scanner's findings.
struct PreviewOutput {
  std::string Agent;
  std::vector<setupbackup::File> Files;
  std::vector<setupbackup::Exclusion> Excluded;
  std::vector<std::string> Warnings;
  int64_t ByteLength = 0;
  std::string Checksum;
  std::vector<SetupSecretFinding> SecretFindings;
};
constexpr auto JsonFields(const PreviewOutput*) {
  using R = PreviewOutput;
  return std::tuple{json::Field{"agent", &R::Agent},
                    json::Field{"files", &R::Files},
                    json::Field{"excluded", &R::Excluded},
                    json::Field{"warnings", &R::Warnings},
                    json::Field{"byteLength", &R::ByteLength},
                    json::Field{"checksum", &R::Checksum},
                    json::Field{"secretFindings", &R::SecretFindings}};
}

struct ListOutput {
  std::vector<setupbackup::Record> Backups;
};
constexpr auto JsonFields(const ListOutput*) {
  return std::tuple{json::Field{"backups", &ListOutput::Backups, json::kNullWhenEmpty}};
}

// The restore result with the bundle's agent and the backup's checksum.
struct RestoreOutput {
  std::vector<setupbackup::RestoreFile> Files;
  int64_t Restored = 0;
  int64_t Skipped = 0;
  int64_t Conflicts = 0;
  std::vector<std::string> Warnings;
  std::string Agent;
  std::string Checksum;
};
constexpr auto JsonFields(const RestoreOutput*) {
  using R = RestoreOutput;
  return std::tuple{json::Field{"files", &R::Files},       json::Field{"restored", &R::Restored},
                    json::Field{"skipped", &R::Skipped},   json::Field{"conflicts", &R::Conflicts},
                    json::Field{"warnings", &R::Warnings}, json::Field{"agent", &R::Agent},
                    json::Field{"checksum", &R::Checksum}};
}

struct Options {
  std::string Agent, Root, Paths, DataDir, Endpoint, Token, ID, Machine, ExpectedChecksum;
  bool Preview = false;
  bool Consent = false;
};

template <typename T>
base::Status printJSON(std::ostream& out, const T& value) {
  out << TRY(json::Marshal(value)) << "\n";
  return base::Ok();
}

base::Result<setupbackup::Bundle> readSelection(const base::Context& ctx, const Options& o) {
  std::vector<std::string> selection;
  if (!o.Paths.empty()) {
    for (std::string_view piece : base::Split(o.Paths, ",")) selection.emplace_back(piece);
  } else {
    selection = setupbackup::DefaultSelection(o.Agent, o.Root);
  }
  auto bundle = setupbackup::Inventory(ctx, o.Agent, o.Root, selection);
  if (!bundle && !base::Is(bundle.error(), setupbackup::ErrSetupSelectionExceedsLimits))
    return base::Fail(base::NewError("could not read selected setup files safely"));
  return bundle;
}

base::Result<setupbackup::Client> cloudClient(const base::Context& ctx, const Options& o) {
  auto cloud = credentials::resolveCloudCredentials(ctx, o.DataDir, o.Endpoint, o.Token);
  if (!cloud) return base::Fail(base::NewError("Cloud authentication unavailable"));
  return setupbackup::Client{.Endpoint = cloud->Endpoint, .Token = cloud->Token};
}

bool confirmed(const Options& o, std::string_view reviewed_checksum) {
  return o.Consent && !o.ExpectedChecksum.empty() && o.ExpectedChecksum == reviewed_checksum;
}

// The failures of these two carry the text to print after "setup backup
// failed: ".
base::Status previewOrCreate(const base::Context& ctx, const std::string& sub, const Options& o,
                             std::ostream& out) {
  auto bundle = readSelection(ctx, o);
  if (!bundle) return base::Fail(bundle.error());
  setupbackup::DescribeResult described = setupbackup::Describe(*bundle);
  if (!described.status) return base::Fail(described.status.error());
  const setupbackup::Preview& p = described.preview;

  if (sub == "preview") {
    return printJSON(out, PreviewOutput{.Agent = p.Agent,
                                        .Files = p.Files,
                                        .Excluded = p.Excluded,
                                        .Warnings = p.Warnings,
                                        .ByteLength = p.ByteLength,
                                        .Checksum = p.Checksum,
                                        .SecretFindings = scanSetupBundle(*bundle)});
  }
  if (!confirmed(o, p.Checksum)) {
    return base::Fail(
        base::NewError("original-byte consent and unchanged preview checksum required"));
  }
  auto client = TRY(cloudClient(ctx, o));
  return printJSON(out, TRY(client.Create(ctx, *bundle)));
}

base::Status listOrRestore(const base::Context& ctx, const std::string& sub, const Options& o,
                           std::ostream& out) {
  auto client = TRY(cloudClient(ctx, o));
  if (sub == "list") return printJSON(out, ListOutput{TRY(client.List(ctx, o.Machine))});
  if (sub != "restore") return base::Fail(base::NewError("unknown setup-backup command"));

  auto downloaded = TRY(client.Download(ctx, o.ID));
  if (!o.Preview && !confirmed(o, downloaded.Backup.Checksum))
    return base::Fail(base::NewError("restore consent and unchanged preview checksum required"));
  setupbackup::RestoreOutcome restored =
      setupbackup::Restore(ctx, downloaded.Bundle, o.Root, o.Preview);
  if (!restored.status)
    return base::Fail(base::NewError("could not restore selected setup safely"));
  const setupbackup::Result& r = restored.result;
  return printJSON(out, RestoreOutput{.Files = r.Files,
                                      .Restored = r.Restored,
                                      .Skipped = r.Skipped,
                                      .Conflicts = r.Conflicts,
                                      .Warnings = r.Warnings,
                                      .Agent = downloaded.Bundle.Agent,
                                      .Checksum = downloaded.Backup.Checksum});
}

}  // namespace

std::vector<SetupSecretFinding> scanSetupBundle(const setupbackup::Bundle& bundle) {
  std::vector<SetupSecretFinding> out;
  for (const setupbackup::File& file : bundle.Files) {
    const size_t first = out.size();
    for (const redact::Finding& f : redact::StandardScanner().Scan(file.Data.view())) {
      auto same = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                               [&](const SetupSecretFinding& s) { return s.RuleID == f.RuleID; });
      if (same != out.end()) {
        ++same->Count;
      } else {
        out.push_back({.Path = file.Path, .RuleID = f.RuleID, .Severity = f.Severity, .Count = 1});
      }
    }
  }
  return out;
}

base::Status runSetupBackup(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    return base::Fail(
        clibase::UsageError("setup-backup requires preview, create, list or restore"));
  }
  const std::string& sub = args[0];
  auto fs = clibase::newFlagSet("setup-backup " + sub, err);
  Options o;
  fs->StringVar(&o.Agent, "agent", "codex", "codex or claude");
  fs->StringVar(&o.Root, "root", "", "explicit agent setup directory");
  fs->StringVar(&o.Paths, "paths", "",
                "comma-separated relative setup paths; defaults supported profile");
  fs->StringVar(&o.DataDir, "data-dir", clibase::defaultDataDir(), "Strovia data directory");
  fs->StringVar(&o.Endpoint, "endpoint", "", "Cloud endpoint");
  fs->StringVar(&o.Token, "token", "", "Cloud token");
  fs->StringVar(&o.ID, "id", "", "backup ID");
  fs->StringVar(&o.Machine, "machine", "", "source machine ID");
  fs->BoolVar(&o.Preview, "preview", false, "preview restoration");
  fs->BoolVar(&o.Consent, "consent-original-bytes", false,
              "explicitly accept original-byte backup or setup restore");
  fs->StringVar(&o.ExpectedChecksum, "expected-checksum", "", "checksum from reviewed preview");
  if (!clibase::parseFlags(*fs, Args(args.begin() + 1, args.end()))) {
    return base::Fail(clibase::Reported(kStatusUsage));
  }
  // A token on the command line is visible to every process of the machine;
  // the environment is the way to keep it out of sight.
  if (!fs->IsSet("token")) {
    if (const char* env = std::getenv(std::string(credentials::kCloudTokenEnv).c_str()))
      o.Token = env;
  }

  const base::Context ctx = base::Context::Background().WithCancel();
  clibase::SignalCancel signals(ctx);
  base::Status done = sub == "preview" || sub == "create" ? previewOrCreate(ctx, sub, o, out)
                                                          : listOrRestore(ctx, sub, o, out);
  if (!done) return base::Fail(base::Wrap(done.error(), "setup backup failed"));
  return base::Ok();
}

}  // namespace strovia::cli
