/*
 * Keeps the cloud-sync switch in one JSON file and decides from that file whether sync may go
 * ahead. The calls that change the switch build a complete State and hand it to Save, while the
 * gates go through Load each time, so a change counts from the next gate call on. Enable and
 * Disable build on the state the caller passes in and do not reread the file. The source-artifact
 * gate runs the plain gate first, so a disabled state is refused as disabled whatever classes it
 * holds.
 */
#include "core/cloudsync/state.h"

#include <algorithm>
#include <utility>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::cloudsync {

const base::Error ErrCloudSyncStateNotRecorded = base::NewSentinel("cloud sync state not recorded");
const base::Error ErrCloudSyncDisabled = base::NewSentinel("cloud sync is disabled");
const base::Error ErrSourceArtifactsReconfirm =
    base::NewSentinel("source-artifact sync requires explicit reconfirmation");

// Trimming has to come before sorting, and sorting before unique, which drops only neighbouring
// equals. For example {"  /r/b ", "/r/b", "", "/r/a"} becomes {"/r/b", "/r/b", "/r/a"} and then
// {"/r/a", "/r/b"}.
std::vector<std::string> NormalizeList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    std::string_view trimmed = base::TrimSpace(v);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Looks at the data classes alone and not at Enabled, so a disabled state that still holds the
// source artifacts keeps the source-faithful boundary.
std::string BoundaryFor(const State& state) {
  return std::string(HasDataClass(state, kDataClassSourceArtifacts) ? kBoundarySourceFaithful
                                                                    : kBoundaryRedactedNormalized);
}

// What Enable and Disable both settle on every write.
void FillCommon(State& state) {
  state.Version = kVersion;
  // Derived from DataClasses, so Enable has to replace the classes before it calls this.
  state.BackupBoundary = BoundaryFor(state);
  state.RemoteRetentionPolicy = std::string(kRetentionPolicy);
  // Only a blank word is filled; a recorded one, such as the consent-preserved word, survives
  // every later switch.
  if (base::TrimSpace(state.Migration).empty()) state.Migration = std::string(kMigrationFresh);
}

// A refusal that is `sentinel` by identity, has its text, and carries the
// loaded state for callers that want to show it.
base::Error Refuse(const base::Error& sentinel, State state) {
  return base::WithPayload(sentinel.message(), GateRefusal{std::move(state)}, sentinel);
}

// WriteFileAtomic reports one error for the whole write; the failures after
// the temporary file is complete (the rename, the directory flush) are the
// commit step.
base::Error WriteError(const base::Error& err) {
  if (base::IsAtomicCommitFailure(err)) return base::Wrap(err, "commit cloud sync state");
  return base::Wrap(err, "write cloud sync state");
}

}  // namespace

std::string Path(std::string_view data_dir) { return base::filepath::Join(data_dir, kFileName); }

base::Result<State> Load(std::string_view data_dir) {
  const std::string path = Path(data_dir);
  auto text = base::ReadFile(path);
  if (!text) {
    // Only absence becomes the sentinel. Any other read failure stays a read error, which stops
    // EnsureDisabledMigration from taking an existing file for a missing one.
    if (base::Is(text.error(), base::ErrNotExist)) return base::Fail(ErrCloudSyncStateNotRecorded);
    return base::Fail(base::Wrap(text.error(), "read cloud sync state"));
  }
  State state;
  if (auto st = json::Unmarshal(*text, state); !st) {
    return base::Fail(base::Wrap(st.error(), "parse cloud sync state"));
  }
  // Keys absent from the JSON leave the defaults of State in place, so the text "null" parses but
  // ends here with version 0.
  if (state.Version != kVersion || state.UpdatedAt.IsZero()) {
    return base::Fail(base::Errorf("invalid cloud sync state at {}", path));
  }
  return state;
}

base::Result<State> EnsureDisabledMigration(std::string_view data_dir, bool legacy_consent_exists,
                                            const base::Clock& clock) {
  auto loaded = Load(data_dir);
  // Returns early both with a valid state and with any error but "not recorded"; only a missing
  // file goes on to the write below.
  if (loaded || !base::Is(loaded.error(), ErrCloudSyncStateNotRecorded)) return loaded;

  // Read once, so that both stamps are equal, and in UTC already, so that the returned state
  // matches what Save writes.
  const base::Time now = clock.Now().UTC();
  State state;
  state.Version = kVersion;
  state.Enabled = false;
  state.UpdatedAt = now;
  state.DisabledAt = now;
  state.Migration =
      std::string(legacy_consent_exists ? kMigrationConsentPreserved : kMigrationFresh);
  state.BackupBoundary = std::string(kBoundaryRedactedNormalized);
  state.RemoteRetentionPolicy = std::string(kRetentionPolicy);
  TRY(Save(data_dir, state, clock));
  return state;
}

base::Result<State> Enable(std::string_view data_dir, const State& current,
                           const std::vector<std::string>& reviewed_source_roots,
                           const std::vector<std::string>& data_classes, const base::Clock& clock) {
  const base::Time now = clock.Now().UTC();
  State state = current;
  state.Enabled = true;
  state.UpdatedAt = now;
  state.EnabledAt = now;
  // A zero time marks a state that has not been disabled since this Enable.
  state.DisabledAt = base::Time();
  state.ReviewedSourceRoots = NormalizeList(reviewed_source_roots);
  state.DataClasses = NormalizeList(data_classes);
  FillCommon(state);
  TRY(Save(data_dir, state, clock));
  return state;
}

base::Result<State> Disable(std::string_view data_dir, const State& current,
                            const base::Clock& clock) {
  const base::Time now = clock.Now().UTC();
  // The copy carries EnabledAt, the roots and the classes over untouched.
  State state = current;
  state.Enabled = false;
  state.UpdatedAt = now;
  state.DisabledAt = now;
  FillCommon(state);
  TRY(Save(data_dir, state, clock));
  return state;
}

base::Result<State> RequireEnabled(std::string_view data_dir) {
  auto loaded = Load(data_dir);
  if (!loaded) {
    if (base::Is(loaded.error(), ErrCloudSyncStateNotRecorded)) {
      return base::Fail(ErrCloudSyncDisabled);
    }
    return loaded;
  }
  // Refuse takes the state by move, so `loaded` is not used after this.
  if (!loaded->Enabled) return base::Fail(Refuse(ErrCloudSyncDisabled, std::move(*loaded)));
  return loaded;
}

base::Result<State> RequireSourceArtifacts(std::string_view data_dir) {
  State state = TRY(RequireEnabled(data_dir));
  if (!HasDataClass(state, kDataClassSourceArtifacts)) {
    return base::Fail(Refuse(ErrSourceArtifactsReconfirm, std::move(state)));
  }
  return state;
}

bool HasDataClass(const State& state, std::string_view data_class) {
  const std::string_view want = base::TrimSpace(data_class);
  // Without this, a blank query would match a stored entry that is itself blank after trimming.
  if (want.empty()) return false;
  return std::any_of(state.DataClasses.begin(), state.DataClasses.end(),
                     [&](const std::string& have) { return base::TrimSpace(have) == want; });
}

base::Status Save(std::string_view data_dir, const State& state, const base::Clock& clock) {
  State out = state;
  if (out.Version == 0) out.Version = kVersion;
  // Fills only a missing stamp; a time already set by Enable or Disable is kept.
  if (out.UpdatedAt.IsZero()) out.UpdatedAt = clock.Now();
  // The file's times are always UTC, whatever offset a loaded time carried.
  out.UpdatedAt = out.UpdatedAt.UTC();
  out.EnabledAt = out.EnabledAt.UTC();
  out.DisabledAt = out.DisabledAt.UTC();

  if (auto st = base::MkdirAll(data_dir, base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create data dir"));
  }
  // Encoding finishes before the file is touched, so a failure here leaves the stored state as it
  // was.
  auto text = json::MarshalIndent(out);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode cloud sync state"));
  text->push_back('\n');

  const std::string path = Path(data_dir);
  if (auto st = base::WriteFileAtomic(path, *text); !st) {
    return base::Fail(WriteError(st.error()));
  }
  return base::Ok();
}

}  // namespace strovia::cloudsync
