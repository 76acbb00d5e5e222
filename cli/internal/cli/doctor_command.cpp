#include "cli/internal/cli/datadir.h"
#include "cli/internal/cli/doctor_lines.h"
#include "cli/internal/cli/flagset.h"
#include "cli/internal/cli/init_command.h"
#include "core/base/files.h"

namespace strovia::cli {

int runDoctor(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = newFlagSet("doctor", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", defaultDataDir(), "local Strovia data directory");
  if (!parseFlags(*fs, args)) return kStatusUsage;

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
  base::Status archive = printDoctorArchive(out, data_dir);
  printDoctorDaemonHealth(out, data_dir, base::Now().UTC());
  printDoctorAPIToken(out, data_dir);
  printDoctorMachineIdentity(out, data_dir);
  out << "cloud auth: not required for local doctor\n";
  out << "docker: not required\n";
  if (!archive) {
    err << "doctor failed: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  return kStatusOK;
}

}  // namespace strovia::cli
