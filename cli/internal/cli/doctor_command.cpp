/*
 * Prints the `doctor` report to stdout in a fixed order: data directory, archive, stopped restore,
 * daemon health, API token, machine identity, then two constant lines. The checks share only the
 * data directory path. A missing directory is reported without failing the command; refused flags
 * or a failed archive check are what make it return an error.
 */
#include "cli/internal/cli/init_command.h"
#include "cli/internal/cli/restore_command.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/daemon/doctor_lines.h"
#include "core/base/files.h"

namespace strovia::cli {

base::Status runDoctor(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("doctor", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  // The flag set was given err and has already written the message and usage there, so only the
  // status is passed on.
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // Looked up before printDoctorMachineIdentity, which creates a missing directory; any later and
  // a first run would say "ok".
  auto info = base::Stat(data_dir);
  if (!info) {
    out << "data dir: missing (" << data_dir << ")\n";
  } else if (info->IsDir()) {
    out << "data dir: ok (" << data_dir << ")\n";
  } else {
    out << "data dir: path exists but is not a directory (" << data_dir << ")\n";
  }
  // An archive that the commands cannot open is the one failure doctor
  // reports as such: every other line still gets its say first.
  base::Status archive = daemon::printDoctorArchive(out, data_dir);
  printDoctorStoppedRestore(out, data_dir);
  daemon::printDoctorDaemonHealth(out, data_dir, base::Now().UTC());
  daemon::printDoctorAPIToken(out, data_dir);
  daemon::printDoctorMachineIdentity(out, data_dir);
  out << "cloud auth: not required for local doctor\n";
  out << "docker: not required\n";
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "doctor failed"));
  }
  return base::Ok();
}

}  // namespace strovia::cli
