/*
 * Forms the public face of the uploader: it fills in the settings, holds the state that lasts
 * between drains and hands the real work to internal functions. Construction applies the defaults
 * before anything else uses the configuration. After that, drains write their outcome into the
 * shared state, and the accessors only read it back, so they describe the latest pass.
 */
#include "core/artifactsync/uploader.h"

#include "core/artifactsync/uploader_internal.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/machine/history.h"

namespace strovia::artifactsync {

namespace internal {

namespace {

constexpr int64_t kDefaultSpoolLimit = 536870912;  // 512 MiB
constexpr int64_t kDefaultMinFree = 134217728;     // 128 MiB
constexpr int64_t kDefaultMaxJobs = 4;
constexpr int64_t kDefaultDrainJobLimit = 64;
constexpr base::Duration kDefaultUploadInterval = 30 * base::kSecond;

}  // namespace

Config withDefaults(Config c) {
  if (c.SpoolLimitBytes <= 0) c.SpoolLimitBytes = kDefaultSpoolLimit;
  if (c.MinFreeBytes <= 0) c.MinFreeBytes = kDefaultMinFree;
  // Kept from before the default is filled in, so that the drain limit can tell a requested
  // MaxJobs from a defaulted one. With neither set the results are 4 and 64; with only MaxJobs at
  // 10, both are 10.
  const int64_t asked_jobs = c.MaxJobs;
  if (c.MaxJobs <= 0) c.MaxJobs = kDefaultMaxJobs;
  if (c.DrainJobLimit <= 0) c.DrainJobLimit = asked_jobs > 0 ? asked_jobs : kDefaultDrainJobLimit;
  // Runs last because it needs both final values: a limit of 3 with MaxJobs 8 becomes 8.
  if (c.DrainJobLimit < c.MaxJobs) c.DrainJobLimit = c.MaxJobs;
  if (c.UploadInterval <= 0) c.UploadInterval = kDefaultUploadInterval;
  return c;
}

base::Time uploaderState::now() const {
  const base::Clock& clock = config.Now != nullptr ? *config.Now : base::SystemClock();
  return clock.Now().UTC();
}

PlannerConfig uploaderState::plannerConfig() {
  PlannerConfig p;
  p.Store = config.Store;
  p.DataDir = config.DataDir;
  p.Sources = config.Sources;
  p.MachineID = config.MachineID;
  p.FormerMachineIDs = formerMachineIDs;
  p.Now = config.Now;
  p.SpoolLimitBytes = config.SpoolLimitBytes;
  p.MinFreeBytes = config.MinFreeBytes;
  p.MaxJobs = config.MaxJobs;
  p.FreeSpace = config.FreeSpace;
  // Points into this state, so the memo carries over from one planner to the next, and the
  // returned configuration must not outlive the state.
  p.WalkMemo = &walkMemo;
  return p;
}

}  // namespace internal

Uploader::Uploader(Config config) : s_(std::make_unique<internal::uploaderState>()) {
  s_->config = internal::withDefaults(std::move(config));
  if (!s_->config.DataDir.empty()) s_->formerMachineIDs = machine::FormerIDs(s_->config.DataDir);
}
// Defined here because uploader.h only declares uploaderState, and unique_ptr needs the full type
// to delete it.
Uploader::~Uploader() = default;
Uploader::Uploader(Uploader&&) noexcept = default;
Uploader& Uploader::operator=(Uploader&&) noexcept = default;

Uploader NewUploader(Config config) { return Uploader(std::move(config)); }

void Uploader::SetCredentials(std::string endpoint, std::string token) {
  s_->config.Endpoint = std::move(endpoint);
  s_->config.Token = std::move(token);
}

void Uploader::Drain(const base::Context& ctx) { internal::drain(*s_, ctx); }

std::pair<artifactsync::Health, base::Status> Uploader::Backfill(const base::Context& ctx) {
  // Both gates come before the drain, so a refusal returns the health of the previous pass. If
  // both would refuse, the caller sees this one.
  if (auto gate = cloudsync::RequireSourceArtifacts(s_->config.DataDir); !gate) {
    return {s_->health, base::Fail(gate.error())};
  }
  if (auto agreed = consent::Load(s_->config.DataDir); !agreed)
    return {s_->health, base::Fail(agreed.error())};
  // Clears the due time so that the upload interval does not hold back an explicit request.
  s_->nextDrainAt = base::Time();
  internal::drain(*s_, ctx);
  // The drain returns nothing, so its skip reason is the only sign of a blocked pass. Jobs that
  // failed during a pass that ran do not make the status an error.
  if (!s_->health.SkipReason.empty()) {
    return {s_->health, base::Fail(base::Errorf("backfill blocked: {}", s_->health.SkipReason))};
  }
  return {s_->health, base::Ok()};
}

bool Uploader::CredentialRevoked() const { return s_->credentialRevoked; }

const std::string& Uploader::MachineID() const { return s_->config.MachineID; }

void Uploader::SetMachineID(const std::string& id) { internal::adoptMachineID(*s_, id); }

artifactsync::Health Uploader::Health() const { return s_->health; }

std::vector<DrainFailure> Uploader::DrainFailures() const { return s_->failures; }

schema::StringMap Uploader::HealthMetadata() const { return internal::healthMetadata(s_->health); }

std::string Uploader::StatusLine() const { return internal::statusLine(s_->health); }

}  // namespace strovia::artifactsync
