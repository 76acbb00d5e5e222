/*
 * Prints the lines that describe the health of a data directory: archive, daemon, API token and
 * machine identity. The code also keeps the health write mark, a small file through which a failed
 * write of the health row stays visible outside the database. The mark functions share one file
 * name and a format of a time line followed by the error. Most problems become text on `out`;
 * printDoctorArchive also returns a failure its caller can act on. Functions that only report look
 * for the archive file before opening the store, because opening can create it.
 */
#include "cli/internal/daemon/doctor_lines.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>

#include "cli/internal/apiserve/token.h"
#include "cli/internal/clibase/cli_time.h"
#include "cli/internal/clibase/local_sources.h"
#include "cli/internal/credentials/credentials.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/machine/history.h"
#include "core/machine/identity.h"
#include "core/store/layout/integrity.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/import_state.h"

namespace strovia::daemon {

// The order of the checks decides the answer: an error reported 25 h ago is "stale", not "error".
// Exactly 24 h still counts as fresh, and a heartbeat ahead of `now` gives a negative age, which
// is not stale. The zero time is taken out first, since its age would saturate and pass for stale.
std::string daemonLiveness(const base::Time& now, const sqlite::DaemonHealth& row) {
  if (row.HeartbeatAt.IsZero()) return "unknown";
  if (now.Sub(row.HeartbeatAt) > 24 * base::kHour) return "stale";
  if (row.Status == "error") return "error";
  return "healthy";
}

// Rounds to the nearest second, so 1.5 s prints "2s". Anything below one second, negative
// durations included, prints "0s", even 999 ms.
std::string formatDuration(base::Duration d) {
  if (d < base::kSecond) return "0s";
  // Durations come from a saturating Sub: the largest must not overflow
  // when rounded.
  const int64_t seconds = d > INT64_MAX - base::kSecond / 2
                              ? d / base::kSecond
                              : (d + base::kSecond / 2) / base::kSecond;
  // Once a larger unit is shown, the smaller ones are printed even when 0: 90000 s gives h=25,
  // m=0, s=0 and prints "25h0m0s".
  const int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Leaves a note outside the database, which may be just what cannot be written. The first line is
// the time, the rest the error text. Nothing is reported to the caller when this fails too.
void markHealthWriteFailed(std::string_view data_dir, const base::Time& at,
                           std::string_view error) {
  const std::string path = base::filepath::Join(data_dir, kHealthWriteMarkFileName);
  // O_TRUNC drops the text of an earlier failure, O_NOFOLLOW refuses a symbolic link at this name,
  // and 0600 leaves the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A time that cannot be formatted leaves the first line empty; readHealthWriteMark then keeps
  // the file's modification time.
  auto when = base::FormatRFC3339Nano(at.UTC());
  const std::string text = (when ? *when : std::string()) + "\n" + std::string(error) + "\n";
  // A short write leaves a shorter text: the mark itself is what counts.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A removal that fails, be it because there is no mark, is ignored. A mark that stays behind goes
// on being shown as a failed write.
void clearHealthWriteMark(std::string_view data_dir) {
  (void)base::Remove(base::filepath::Join(data_dir, kHealthWriteMarkFileName));
}

// The presence of the file is the message, so a mark with damaged or missing text is still
// returned, with whatever could be read.
std::optional<HealthWriteMark> readHealthWriteMark(std::string_view data_dir) {
  const std::string path = base::filepath::Join(data_dir, kHealthWriteMarkFileName);
  auto info = base::Stat(path);
  if (!info || !info->IsRegular()) return std::nullopt;
  // These are the fallbacks: the modification time stands in for the time of the failed write
  // until the first line proves readable.
  HealthWriteMark mark{.At = info->mod_time, .Error = ""};
  auto text = base::ReadFile(path);
  if (!text) return mark;
  std::string_view rest = *text;
  const size_t newline = rest.find('\n');
  // Without a newline the time line may have been cut by a short write, so no part of it is used.
  if (newline == std::string_view::npos) return mark;
  if (auto at = base::ParseRFC3339(rest.substr(0, newline))) mark.At = *at;
  // Trimming takes off the closing newline; line breaks inside the error text stay.
  mark.Error = std::string(base::TrimSpace(rest.substr(newline + 1)));
  return mark;
}

// Prints nothing without a mark, so callers need not check for one first.
void printHealthWriteMark(std::ostream& out, std::string_view data_dir) {
  const std::optional<HealthWriteMark> mark = readHealthWriteMark(data_dir);
  if (!mark) return;
  out << fmt::format("daemon health not recorded: the write at {} failed ({})\n",
                     clibase::formatCLITime(mark->At),
                     mark->Error.empty() ? "no detail: the disk may be full" : mark->Error);
}

// Goes from the gravest finding to the mildest: file not reachable, not openable, damaged, then
// parts that can be rebuilt. An archive that does not exist yet and a check that ran out of time
// are not failures and return Ok.
base::Status printDoctorArchive(std::ostream& out, std::string_view data_dir,
                                base::Duration limit) {
  const std::string file = base::filepath::Join(data_dir, lifecycle::kArchiveFileName);
  // Prints the line and returns the same detail as an error, so that the text and the result
  // cannot drift apart.
  auto report = [&out](std::string_view state, const std::string& detail) -> base::Status {
    out << "archive: " << state << " (" << detail << ")\n";
    return base::Fail(base::NewError(detail));
  };
  // Not being able to tell whether the file exists is kept apart from its absence: the first is a
  // failure, the second may be a fresh directory.
  auto exists = base::Exists(file);
  if (!exists) return report("unreadable", exists.error().message());
  if (!*exists) {
    // Only a data directory that is there can be judged: a missing one is
    // created, with the archive, by the first command that needs it.
    auto info = base::Stat(data_dir);
    if (info && info->IsDir()) {
      if (std::string problem = sqlite::ArchiveWriteProblem(file); !problem.empty()) {
        return report("cannot be created", problem);
      }
    }
    out << "archive: not created yet (" << file << ")\n";
    return base::Ok();
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) return report("cannot open", "open local store: " + archive.error().message());
  // The check takes the file path, not the opened store, so the store can be closed before the
  // result is looked at.
  auto checked = sqlite::QuickCheckArchive(file, limit);
  (void)archive->Close();  // nothing written to lose
  if (!checked) return report("cannot be checked", "quick check: " + checked.error().message());
  // Tested before CutShort: damage found within the time limit counts even if the check did not
  // reach the end.
  if (checked->Damaged()) return report("damaged", file + ": " + checked->Found());
  if (checked->CutShort) {
    out << "archive: ok so far (quick check stopped after " << formatDuration(limit) << ": " << file
        << ")\n";
    return base::Ok();
  }
  out << "archive: ok (" << file << ")\n";
  // What the chunks can give again is said apart, each with the command
  // that rebuilds it: the rest of the archive is whole.
  auto rebuildable = [&out](std::string_view what, const std::vector<std::string>& findings) {
    // Shows the first finding and counts the others: three findings print the first and "(and 2
    // more)".
    if (findings.empty()) return;
    out << what << ": damaged (" << findings.front();
    if (findings.size() > 1) out << " (and " << findings.size() - 1 << " more)";
    out << "); rebuild it with: " << sqlite::kRebuildCommand << "\n";
  };
  rebuildable("full-text index", checked->FullText);
  rebuildable("embeddings", checked->Embeddings);
  // Fails only after both lines are out, so damage to the index does not hide damage to the
  // embeddings.
  if (checked->RebuildableDamaged()) {
    return base::Fail(base::NewError(sqlite::RebuildableDamageText(*checked)));
  }
  if (checked->FullTextCutShort) {
    out << "full-text index: not checked to the end (the check stopped after "
        << formatDuration(limit) << ", or the archive was busy or read-only)\n";
  }
  return base::Ok();
}

// Every outcome, unreadable ones included, is told as text, since there is no result to return.
// Where a mark is present, the liveness reads "error" whatever the row says.
void printDoctorDaemonHealth(std::ostream& out, std::string_view data_dir, const base::Time& now) {
  auto exists = base::Exists(base::filepath::Join(data_dir, lifecycle::kArchiveFileName));
  if (!exists) {
    out << "daemon health: unreadable (" << exists.error().message() << ")\n";
    return;
  }
  const bool marked = readHealthWriteMark(data_dir).has_value();
  // Answered without opening the store, which could create the archive. The mark is then the only
  // sign that a daemon ran and could not record its state.
  if (!*exists) {
    out << (marked ? "daemon health: error (not recorded)\n" : "daemon health: never run\n");
    printHealthWriteMark(out, data_dir);
    return;
  }
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    out << "daemon health: unreadable (" << archive.error().message() << ")\n";
    printHealthWriteMark(out, data_dir);
    return;
  }
  // Both reads are done before the archive is closed; the lines below are printed from these
  // results.
  auto health = sqlite::IfFound(sqlite::GetDaemonHealth(archive->store()));
  // Set aside as malformed: capture goes on without them until they change.
  auto quarantined = sqlite::ListImportFailures(archive->store());
  (void)archive->Close();  // read-only: nothing to lose on a failed close
  if (!health) {
    out << "daemon health: unreadable (" << health.error().message() << ")\n";
    return;
  }
  // Shared by the two paths below, with and without a health row. A list that could not be read is
  // passed over in silence.
  const auto listQuarantined = [&] {
    if (!quarantined || quarantined->empty()) return;
    out << "quarantined files: " << quarantined->size()
        << " (not captured until they change; strovia daemon status lists them)\n";
    // Limits the lines, not the count: 12 quarantined files print the number 12, ten paths and
    // "... and 2 more".
    constexpr size_t kListed = 10;
    for (size_t i = 0; i < quarantined->size() && i < kListed; ++i) {
      const sqlite::ImportFailure& f = (*quarantined)[i];
      out << "! " << clibase::sourceListLabel(f.SourceType) << " " << f.SourcePath << "\n";
    }
    if (quarantined->size() > kListed)
      out << "! ... and " << quarantined->size() - kListed << " more\n";
  };
  // `health` holds two layers: the read succeeded, but the optional inside is empty because no row
  // was stored.
  if (!*health) {
    out << (marked ? "daemon health: error (not recorded)\n" : "daemon health: never run\n");
    printHealthWriteMark(out, data_dir);
    listQuarantined();
    return;
  }
  const sqlite::DaemonHealth& row = **health;
  // The same format as the first line of printDaemonHealth; a change to one has to be made in the
  // other as well.
  out << fmt::format("daemon health: {} status={} heartbeat={} age={}\n",
                     marked ? "error" : daemonLiveness(now, row), row.Status,
                     clibase::formatCLITime(row.HeartbeatAt),
                     formatDuration(now.Sub(row.HeartbeatAt)));
  printHealthWriteMark(out, data_dir);
  listQuarantined();
  // A refused or failing backup (a quota refusal, say) must not pass a
  // check that only asks whether the daemon is alive.
  if (auto it = row.Metadata.find("artifact_sync_last_error");
      it != row.Metadata.end() && !base::TrimSpace(it->second).empty()) {
    out << "artifact sync last error: " << it->second << artifactSyncErrorHint(it->second) << "\n";
  }
}

void printDoctorAPIToken(std::ostream& out, std::string_view data_dir) {
  const apiserve::TokenFileInspection token = apiserve::InspectTokenFile(data_dir);
  // Only a file known not to exist is "missing"; any other error is "unreadable". The remaining
  // fields are looked at once no error is left, and emptiness before permissions, so an empty file
  // is called empty whatever its mode.
  if (!token.exists && token.error && base::Is(*token.error, base::ErrNotExist)) {
    out << "api token: missing (" << token.path << ")\n";
  } else if (token.error) {
    out << "api token: unreadable (" << token.error->message() << ")\n";
  } else if (token.empty) {
    out << "api token: empty (" << token.path << ")\n";
  } else if (token.is_private) {
    out << "api token: ok (" << token.path << ")\n";
  } else {
    out << "api token: insecure permissions (" << token.path << ")\n";
  }
}

void printDoctorMachineIdentity(std::ostream& out, std::string_view data_dir) {
  auto identity = machine::LoadOrCreate(data_dir);
  if (!identity) {
    out << "machine identity: unavailable (" << identity.error().message() << ")\n";
    return;
  }
  out << "machine identity: " << identity->ID << " label=" << identity->Label << "\n";
  printMachineIDReplacement(out, data_dir);
}

// Tells one of two stages. A second copy found for the current id is still unresolved and is
// reported alone; otherwise the latest entry of the history says that this copy already has a new
// id. With neither, nothing is printed.
void printMachineIDReplacement(std::ostream& out, std::string_view data_dir) {
  auto identity = machine::Load(machine::Path(data_dir));
  // An identity that cannot be loaded skips the first stage only; the history is still looked at.
  if (identity) {
    if (auto found = machine::SecondCopyFound(data_dir, identity->ID)) {
      out << fmt::format(
          "machine identity: another copy of this data directory backs up as {} too (found {}: "
          "the cloud holds generations of this machine's sessions that this copy never wrote, "
          "and they still grow); this copy's uploads wait: sign it in with strovia login, which "
          "gives it an id of its own, and enable sync again (strovia sync enable --confirm)\n",
          found->ID, clibase::formatCLITime(found->FoundAt));
      return;
    }
  }
  auto history = machine::History(data_dir);
  if (!history || history->empty()) return;
  // The history may hold several replacements; the last one is the one told.
  const machine::Replacement& r = history->back();
  // The newline is held back because the advice to sign in may follow on the same line.
  out << fmt::format(
      "machine identity: new id since {}: another copy of this data directory backs up as {} "
      "too, so this one backs up as {} from now on",
      clibase::formatCLITime(r.ReplacedAt), r.ID, r.ReplacedBy);
  // The cloud knows a machine by the logins made from it; a login turns
  // sync off.
  auto login = credentials::NewDefaultStore(data_dir)->Load();
  // Having no login and having one made under another machine id call for the same step. The
  // advice disappears once the login carries the new id.
  if (!login || login->Principal.MachineID != r.ReplacedBy) {
    out << "; sign it in with strovia login and enable sync again (strovia sync enable "
           "--confirm), so that the cloud knows it";
  }
  out << "\n";
}

// Compares whole codes, so callers with stored text may need to trim it first. Each hint starts
// with a space and other codes give "", so the result can be appended without a check.
std::string artifactSyncErrorHint(std::string_view code) {
  if (code == "idempotency_conflict")
    return " (the cloud holds other bytes under the key of a generation this data directory "
           "was to send; its next upload pass asks the cloud what it holds of this machine and "
           "goes on from there)";
  if (code == "machine_id_shared")
    return " (another copy of this data directory backs up as this machine too; this copy's "
           "uploads wait until strovia login gives it an id of its own)";
  return "";
}

// Shows the last backup error only when it has a hint, so other errors are left out here.
void printSharedMachineIDStatus(std::ostream& out, std::string_view data_dir) {
  // Looks for the file first, so that asking for the status does not create an archive. If the
  // check, the open or the read fails, the error line is simply left out.
  auto exists = base::Exists(base::filepath::Join(data_dir, lifecycle::kArchiveFileName));
  if (exists && *exists) {
    if (auto archive = lifecycle::openCLIStore(data_dir)) {
      auto health = sqlite::IfFound(sqlite::GetDaemonHealth(archive->store()));
      (void)archive->Close();  // read-only: nothing to lose on a failed close
      if (health && *health) {
        auto it = (*health)->Metadata.find("artifact_sync_last_error");
        // Trimmed because the hint compares whole codes; a stray space around the stored value
        // would lose it.
        const std::string code =
            it == (*health)->Metadata.end() ? "" : std::string(base::TrimSpace(it->second));
        if (std::string hint = artifactSyncErrorHint(code); !hint.empty())
          out << "artifact sync last error: " << code << hint << "\n";
      }
    }
  }
  // Runs whatever happened above, as it works from the data directory and needs no open archive.
  printMachineIDReplacement(out, data_dir);
}

}  // namespace strovia::daemon
