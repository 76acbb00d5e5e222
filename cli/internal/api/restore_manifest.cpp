/*
 * Gathers what a restore manifest request needs and looks after its result. The backfill ids come
 * from the store's sessions, classified against the capture sources, the upload consent and the
 * cloud sync state. They go into the manifest request together with an idempotency key, and also
 * into the digest under which the cache keeps the manifest. The cache holds a single entry behind
 * a mutex, and the manifest's machine labels can be stored in the local archive.
 */
#include "cli/internal/api/restore_manifest.h"

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "cli/internal/api/server.h"
#include "cli/internal/api/source_settings.h"
#include "core/base/encoding.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/capture/sources_file.h"
#include "core/consent/record.h"
#include "core/machine/identity.h"
#include "core/restore/classify.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"

namespace strovia::api {
namespace {

namespace restore = artifactsync::restore;

constexpr std::string_view kSourceArtifacts = "source_artifacts";
constexpr std::string_view kUnconfiguredMachine = "machine_unconfigured";

// Shared by all threads; it keeps fallback keys apart when two calls read the same clock value.
std::atomic<uint64_t> fallback_key_counter{0};

// The capture sources as the restore classification sees them: the enabled
// entries of sources.json, else this machine's defaults, with unconfigured
// machine ids taken from the identity when it loads.
base::Result<std::vector<capture::SourceConfig>> BackfillSourceConfigs(std::string_view data_dir) {
  capture::LoadedSourcesFile loaded =
      capture::LoadLocalSourcesFileForEdit(base::filepath::Join(data_dir, "sources.json"));
  if (!loaded.Config) return base::Fail(loaded.Config.error());
  std::vector<capture::SourceConfig> configs;
  // What counts is whether the file was found, not whether it yields sources: a file that gives an
  // empty list does not bring the defaults back.
  if (loaded.Found) {
    configs = TRY(loaded.Config->SourceConfigs());
  } else {
    configs = capture::DefaultSourceConfigs(defaultHomeDir());
  }
  // A missing identity is no failure; the placeholder ids then simply stay. Ids that were set
  // explicitly are never replaced.
  if (auto identity = machine::Load(machine::Path(data_dir))) {
    for (capture::SourceConfig& config : configs) {
      if (config.MachineID == kUnconfiguredMachine) config.MachineID = identity->ID;
    }
  }
  return configs;
}

}  // namespace

std::string normalizeCloudSessionState(std::string_view state) {
  return reportedCloudSessionState(base::TrimSpace(state));
}

base::Result<std::vector<std::string>> localBackfillAvailableSessionIDs(
    const Server& s, const base::Context&, const cloudsync::State& state) {
  std::vector<std::string> none;
  // These conditions need no file access, so they come before the consent record, the sources and
  // the session list are loaded.
  if (s.Store == nullptr || !state.Enabled || !cloudsync::HasDataClass(state, kSourceArtifacts)) {
    return none;
  }
  const std::string data_dir = s.dataDir();
  auto record = consent::Load(data_dir);
  if (!record) {
    if (base::Is(record.error(), consent::ErrConsentNotRecorded)) return none;
    return base::Fail(record.error());
  }
  std::vector<capture::SourceConfig> configs = TRY(BackfillSourceConfigs(data_dir));
  std::vector<schema::Session> sessions = TRY(s.Store->ListSessions());
  // The leading :: is needed because plain "restore" in this namespace is the alias for
  // artifactsync::restore.
  return ::strovia::restore::BackfillAvailableSessionIDs(sessions, configs, *record, state);
}

std::string restoreIdempotencyKey() {
  unsigned char bytes[16];
  if (base::SecureRandom(bytes, sizeof bytes)) {
    return "desktop-restore-" +
           base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  // fetch_add returns the value before the addition, so adding 1 makes the first fallback key end
  // in "-1".
  const uint64_t n = fallback_key_counter.fetch_add(1) + 1;
  return fmt::format("desktop-restore-{}-{}", base::Now().UnixNanoseconds(), n);
}

base::Result<restore::Manifest> createRestoreManifest(
    const base::Context& ctx, restore::RestoreClient& client,
    const std::vector<std::string>& backfill_session_ids, std::string_view idempotency_key,
    const restore::Scope& scope) {
  if (auto* backfill = dynamic_cast<cloudRestoreBackfillClient*>(&client)) {
    return backfill->CreateRestoreManifestWithBackfill(ctx, scope, backfill_session_ids,
                                                       idempotency_key);
  }
  return client.CreateRestoreManifest(ctx, scope, idempotency_key);
}

base::Status rememberRestoreMachines(const Server& s, const base::Context&,
                                     const restore::Manifest& manifest) {
  // Without a store the labels cannot be kept, so this fails, whereas
  // localBackfillAvailableSessionIDs treats the same state as an empty list.
  if (s.Store == nullptr) return base::Fail(base::NewError("store is required"));
  std::vector<sqlite::LocalMachine> machines;
  machines.reserve(manifest.MachineLabels.size());
  for (const auto& [id, label] : manifest.MachineLabels) {
    sqlite::LocalMachine m;
    m.ID = id;
    m.Label = label;
    machines.push_back(std::move(m));
  }
  return sqlite::RememberMachineLabels(*s.Store, machines);
}

std::optional<restore::Manifest> restoreManifestCache::Find(std::string_view key,
                                                            base::Time now) const {
  std::lock_guard lock(mu_);
  // The expiry itself is already too late: with now equal to ExpiresAt nothing is returned. An
  // expired entry stays in place until the next Keep. Callers get a copy, which they can use
  // without the lock.
  if (!manifest_ || key_ != key || !now.Before(manifest_->ExpiresAt)) return std::nullopt;
  return manifest_;
}

void restoreManifestCache::Keep(std::string key, const restore::Manifest& manifest) {
  std::lock_guard lock(mu_);
  // Such a manifest could never be judged still valid. The previous entry is dropped as well,
  // whatever key it had.
  if (manifest.ExpiresAt.IsZero()) {
    manifest_.reset();
    key_.clear();
    return;
  }
  key_ = std::move(key);
  manifest_ = manifest;
}

std::string restoreManifestKey(const CloudSession& session, std::string_view data_dir,
                               const restore::Scope& scope,
                               const std::vector<std::string>& backfill_session_ids) {
  restore::ManifestRequest request{.Scope = scope,
                                   .BackfillAvailableSessionIDs = backfill_session_ids};
  std::string text = json::Marshal(request).value_or("");
  for (std::string_view part :
       {std::string_view(session.Endpoint), std::string_view(session.Token), data_dir}) {
    // The zero byte keeps neighbouring parts apart: without it "ab" and "c" would give the same
    // text as "a" and "bc", and so the same key.
    text.push_back('\0');
    text += part;
  }
  // Hashing gives a key of 64 hex digits whatever the input length, and the cache does not have to
  // hold the session token itself.
  return base::HexEncode(base::Sha256(text));
}

}  // namespace strovia::api
