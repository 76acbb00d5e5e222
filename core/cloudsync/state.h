// The cloud-sync state: the one switch that decides whether anything of the
// archive may leave the machine, kept as "cloud-sync.json" in the data
// directory.
//
//   cloudsync::State s = TRY(cloudsync::EnsureDisabledMigration(data_dir, legacy_consent));
//   if (auto gate = cloudsync::RequireSourceArtifacts(data_dir); !gate) { ... }
//
// Every call reads or writes the file; nothing is kept in memory between
// calls and no lock is taken. Each write replaces the whole file with one
// rename, so concurrent readers in other processes see the old or the new
// state and the last writer wins. A missing file means "never recorded"
// (ErrCloudSyncStateNotRecorded) and reads as disabled at the gates; an
// unreadable, unparsable or invalid file is an error for every caller and is
// never repaired or replaced here.
//
// Data directories are passed already resolved. Functions that stamp times
// take a clock (default: the system clock); every time they set is UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::cloudsync {

inline constexpr std::string_view kFileName = "cloud-sync.json";
inline constexpr int64_t kVersion = 1;

// The only data class: the agents' own source files, backed up byte for byte.
inline constexpr std::string_view kDataClassSourceArtifacts = "source_artifacts";

// Migration words: how the state first came to exist.
inline constexpr std::string_view kMigrationConsentPreserved =
    "d048_consent_preserved_global_disabled";
inline constexpr std::string_view kMigrationFresh = "fresh_d050_local_default";

// Backup boundaries, chosen by whether the source artifacts are enabled.
inline constexpr std::string_view kBoundarySourceFaithful =
    "source_faithful_private_object_storage";
inline constexpr std::string_view kBoundaryRedactedNormalized =
    "redacted_normalized_strovia_records";

// Disabling sync never deletes anything in the cloud.
inline constexpr std::string_view kRetentionPolicy = "retain_until_explicit_cloud_deletion";

// "cloud sync state not recorded": cloud-sync.json does not exist.
extern const base::Error ErrCloudSyncStateNotRecorded;
// "cloud sync is disabled": the state is missing or not enabled.
extern const base::Error ErrCloudSyncDisabled;
// "source-artifact sync requires explicit reconfirmation": enabled, but
// "source_artifacts" is not among the data classes.
extern const base::Error ErrSourceArtifactsReconfirm;

struct State {
  int64_t Version = 0;  // always 1 once stored
  bool Enabled = false;
  base::Time UpdatedAt;   // last write; a stored zero time is invalid
  base::Time EnabledAt;   // last Enable; kept by Disable
  base::Time DisabledAt;  // last Disable; reset to zero by Enable
  std::string Migration;
  std::vector<std::string> ReviewedSourceRoots;
  std::vector<std::string> DataClasses;
  std::string BackupBoundary;
  std::string RemoteRetentionPolicy;

  friend bool operator==(const State&, const State&) = default;
};

constexpr auto JsonFields(const State*) {
  return std::tuple{
      json::Field{"version", &State::Version},
      json::Field{"enabled", &State::Enabled},
      json::Field{"updatedAt", &State::UpdatedAt},
      json::Field{"enabledAt", &State::EnabledAt},
      json::Field{"disabledAt", &State::DisabledAt},
      json::Field{"migration", &State::Migration},
      json::Field{"reviewedSourceRoots", &State::ReviewedSourceRoots, json::kOmitEmpty},
      json::Field{"dataClasses", &State::DataClasses, json::kOmitEmpty},
      json::Field{"backupBoundary", &State::BackupBoundary},
      json::Field{"remoteRetentionPolicy", &State::RemoteRetentionPolicy},
  };
}

// The data directory joined with "cloud-sync.json".
std::string Path(std::string_view data_dir);

// Reads and validates the file. Errors: ErrCloudSyncStateNotRecorded itself
// when the file does not exist; "read cloud sync state: ..."; "parse cloud
// sync state: ..."; "invalid cloud sync state at <path>" when the version is
// not 1 or updatedAt is zero. Stored lists are returned as stored, not
// normalised.
base::Result<State> Load(std::string_view data_dir);

// The stored state when the file exists and is valid, unchanged. When it has
// never been recorded, saves and returns the disabled default whose migration
// word is kMigrationConsentPreserved when `legacy_consent_exists`, else
// kMigrationFresh. Any other load error is returned and an invalid file is
// never overwritten.
base::Result<State> EnsureDisabledMigration(std::string_view data_dir, bool legacy_consent_exists,
                                            const base::Clock& clock = base::SystemClock());

// Saves and returns `current` switched on: enabledAt and updatedAt now,
// disabledAt zero, the roots and data classes trimmed, blank entries and
// duplicates dropped and sorted, the boundary chosen from the new classes,
// a blank migration word filled with kMigrationFresh. Refusing to enable an
// already enabled state is the caller's business.
base::Result<State> Enable(std::string_view data_dir, const State& current,
                           const std::vector<std::string>& reviewed_source_roots,
                           const std::vector<std::string>& data_classes,
                           const base::Clock& clock = base::SystemClock());

// Saves and returns `current` switched off: updatedAt and disabledAt now;
// enabledAt, roots and data classes kept as they are; the boundary
// recomputed from the kept classes; a blank migration word filled.
base::Result<State> Disable(std::string_view data_dir, const State& current,
                            const base::Clock& clock = base::SystemClock());

// What a gate's refusal carries besides its sentinel: the state it loaded, so
// that a caller can still show the migration word or the reviewed roots of a
// disabled state. Found with base::As<GateRefusal>(err); absent when nothing
// was loaded (a missing file).
struct GateRefusal {
  State state;
};

// The gate "sync is on". A missing file gives ErrCloudSyncDisabled itself, no
// state attached; a disabled state gives an error with the same text that is
// ErrCloudSyncDisabled by identity and carries the loaded state (GateRefusal);
// other load errors are returned unchanged.
base::Result<State> RequireEnabled(std::string_view data_dir);

// The gate "sync is on for the source artifacts": RequireEnabled's error
// unchanged, then ErrSourceArtifactsReconfirm (carrying the loaded state as a
// GateRefusal) when the enabled state lacks "source_artifacts".
base::Result<State> RequireSourceArtifacts(std::string_view data_dir);

// Trimmed, blank entries and duplicates dropped, sorted by bytes: the form
// in which reviewed roots and data classes are stored.
std::vector<std::string> NormalizeList(const std::vector<std::string>& values);

// True when a trimmed entry of the data classes equals the trimmed class
// exactly (case matters); a blank class is never held.
bool HasDataClass(const State& state, std::string_view data_class);

// Writes the file atomically (a temporary sibling of its own, flushed,
// renamed; mode 0600, directories 0700). A zero version is written as 1 and a zero updatedAt as
// now; times are written in UTC; `state` itself is not changed. Errors:
// "create data dir: ...", "encode cloud sync state: ...", "write cloud sync
// state: ...", "commit cloud sync state: ...". A failed Save removes its
// temporary file and leaves the previous file in place.
base::Status Save(std::string_view data_dir, const State& state,
                  const base::Clock& clock = base::SystemClock());

}  // namespace strovia::cloudsync
