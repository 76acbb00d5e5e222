/*
 * Checks the cloud-sync state against real temporary directories: the exact file text,
 * permissions, error messages and error identity, and what stays on disk after a failure. Fixed
 * clocks make every stamp predictable, so whole files and whole states can be compared. Most state
 * tests follow one path: write through the API or by hand, read back with Load, then ask the
 * gates. The last test covers the JSON form of the health summary, which shares no state with the
 * rest.
 */
#include "core/cloudsync/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/cloudsync/health_snapshot.h"
#include "tests/support/clock.h"

namespace strovia::cloudsync {
namespace {

// The three times lie an hour apart, so a stamp shows which call set it. The half second and the
// 123 nanoseconds also check that fractions survive the trip through the file.
const base::Time kT0 = base::Time::Unix(1767348000, 500000000);  // 2026-01-02T10:00:00.5Z
const base::Time kT1 = base::Time::Unix(1767351600);             // 2026-01-02T11:00:00Z
const base::Time kT2 = base::Time::Unix(1767355200, 123);        // 2026-01-02T12:00:00.000000123Z
const testsupport::FakeClock kClock0(kT0);
const testsupport::FakeClock kClock1(kT1);
const testsupport::FakeClock kClock2(kT2);

using base::testing::MustRead;
using base::testing::MustWrite;
using base::testing::TempDir;

// The mask drops the file-type bits. If stat fails, the expectation is recorded and the zeroed
// struct gives 0, which matches no mode the tests ask for.
mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives nullptr when the error carries no state. The pointer leads into the error's payload, so
// use it only while that error is alive.
const State* RefusedState(const base::Error& err) {
  const GateRefusal* refusal = base::As<GateRefusal>(err);
  return refusal == nullptr ? nullptr : &refusal->state;
}

TEST(CloudSyncStateTest, MissingFileIsNotRecordedAndClosesEveryGate) {
  TempDir dir;
  auto loaded = Load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  // SameAs rather than Is: for a missing file Load hands back the sentinel itself, not an error
  // wrapped around it.
  EXPECT_TRUE(loaded.error().SameAs(ErrCloudSyncStateNotRecorded)) << loaded.error().message();

  // Both gates have the same signature, so one loop can run them as plain function pointers.
  for (auto gate : {RequireEnabled, RequireSourceArtifacts}) {
    auto got = gate(dir.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrCloudSyncDisabled)) << got.error().message();
    EXPECT_EQ(RefusedState(got.error()), nullptr);
  }
  // value_or(true) makes a failed existence check count as a failure too, instead of passing as
  // "no file".
  EXPECT_FALSE(base::Exists(Path(dir.path())).value_or(true)) << "a gate must not create the file";
}

TEST(CloudSyncStateTest, EnsureDisabledMigrationWritesTheDefaultOnce) {
  struct Case {
    bool legacy_consent;
    std::string migration;
  };
  for (const Case& c : {Case{false, "fresh_d050_local_default"},
                        Case{true, "d048_consent_preserved_global_disabled"}}) {
    SCOPED_TRACE(c.migration);
    TempDir tmp;
    // Two missing levels, so the permission checks below cover the parent that Save has to create
    // as well as the data directory itself.
    const std::string data_dir = base::filepath::Join(tmp.path(), "not", "yet");

    auto state = EnsureDisabledMigration(data_dir, c.legacy_consent, kClock0);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    // The never-set enabledAt is written out as the zero time, while the empty roots and classes
    // have no key at all. The closing newline is the one Save appends.
    const std::string want =
        "{\n"
        "  \"version\": 1,\n"
        "  \"enabled\": false,\n"
        "  \"updatedAt\": \"2026-01-02T10:00:00.5Z\",\n"
        "  \"enabledAt\": \"0001-01-01T00:00:00Z\",\n"
        "  \"disabledAt\": \"2026-01-02T10:00:00.5Z\",\n"
        "  \"migration\": \"" +
        c.migration +
        "\",\n"
        "  \"backupBoundary\": \"redacted_normalized_strovia_records\",\n"
        "  \"remoteRetentionPolicy\": \"retain_until_explicit_cloud_deletion\"\n"
        "}\n";
    EXPECT_EQ(MustRead(Path(data_dir)), want);
    EXPECT_EQ(PermissionsOf(Path(data_dir)), 0600u);
    EXPECT_EQ(PermissionsOf(data_dir), 0700u);
    EXPECT_EQ(PermissionsOf(base::filepath::Dir(data_dir)), 0700u);
    // The returned state has to equal what a fresh Load sees, so a caller can go on with either.
    EXPECT_EQ(*state, *Load(data_dir));

    // An existing valid state is returned as stored, whatever the flag and the clock.
    auto again = EnsureDisabledMigration(data_dir, !c.legacy_consent, kClock1);
    // The flag is inverted and the clock an hour later, so a second write would change both the
    // migration word and the stamps.
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *state);
    EXPECT_EQ(MustRead(Path(data_dir)), want);
  }
}

TEST(CloudSyncStateTest, DamagedFilesAreErrorsThatNothingOverwrites) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_prefix;  // the path is appended for the "invalid" cases
    bool invalid;
  };
  // The first five texts parse but fail Load's check of version and updatedAt; "null" does so
  // because it leaves every field at its default. The other five already fail in the JSON parser.
  // "no updatedAt" is also enabled, which shows that the switch is not believed in an invalid
  // file.
  const std::vector<Case> cases = {
      {"version 2", R"({"version":2,"updatedAt":"2026-01-02T10:00:00Z"})", "", true},
      {"version 0", R"({"version":0,"updatedAt":"2026-01-02T10:00:00Z"})", "", true},
      {"no updatedAt", R"({"version":1,"enabled":true})", "", true},
      {"zero updatedAt", R"({"version":1,"updatedAt":"0001-01-01T00:00:00Z"})", "", true},
      {"null", "null", "", true},
      {"empty", "", "parse cloud sync state: ", false},
      {"not json", "{\"version\":", "parse cloud sync state: ", false},
      {"array", "[]", "parse cloud sync state: ", false},
      {"wrong type", R"({"version":1,"updatedAt":"2026-01-02T10:00:00Z","enabled":"yes"})",
       "parse cloud sync state: ", false},
      {"bad time", R"({"version":1,"updatedAt":"yesterday"})", "parse cloud sync state: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = Path(dir.path());
    MustWrite(path, c.text);
    const std::string want = c.invalid ? "invalid cloud sync state at " + path : c.want_prefix;

    auto loaded = Load(dir.path());
    ASSERT_FALSE(loaded.has_value());
    if (c.invalid) {
      // The whole message is known here, path included. For the parse errors only the prefix is
      // compared, since the rest is the JSON parser's own wording.
      EXPECT_EQ(loaded.error().message(), want);
    } else {
      EXPECT_TRUE(loaded.error().message().starts_with(want)) << loaded.error().message();
    }

    auto ensured = EnsureDisabledMigration(dir.path(), false, kClock0);
    ASSERT_FALSE(ensured.has_value());
    // The same message as from Load shows that the error was passed on and not wrapped a second
    // time.
    EXPECT_EQ(ensured.error().message(), loaded.error().message());
    EXPECT_EQ(MustRead(path), c.text) << "a damaged state must not be replaced";

    // A damaged file is not "disabled": the gates pass the damage on.
    auto gate = RequireSourceArtifacts(dir.path());
    ASSERT_FALSE(gate.has_value());
    EXPECT_FALSE(base::Is(gate.error(), ErrCloudSyncDisabled)) << gate.error().message();
    EXPECT_EQ(gate.error().message(), loaded.error().message());
  }
}

TEST(CloudSyncStateTest, UnreadableFileIsAReadError) {
  TempDir dir;
  // The path exists but cannot be read as a file, which sets this case apart from a missing file.
  ASSERT_TRUE(base::MkdirAll(Path(dir.path())).has_value());  // a directory in its place
  auto loaded = Load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("read cloud sync state: "))
      << loaded.error().message();
  EXPECT_FALSE(base::Is(loaded.error(), ErrCloudSyncStateNotRecorded));
}

TEST(CloudSyncStateTest, LoadKeepsHandWrittenValuesAsStored) {
  TempDir dir;
  // Covers what Save would not write itself: a time with an offset, padded and unsorted entries,
  // absent keys and a key that State does not know, which is ignored.
  MustWrite(Path(dir.path()), R"({
    "version": 1, "enabled": true, "updatedAt": "2026-01-02T12:00:00+02:00",
    "dataClasses": ["  source_artifacts "], "reviewedSourceRoots": ["/b", " /a"],
    "somethingNewer": {"x": [1, 2]}
  })");
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->DataClasses, (std::vector<std::string>{"  source_artifacts "}));
  EXPECT_EQ(loaded->ReviewedSourceRoots, (std::vector<std::string>{"/b", " /a"}));
  // Load leaves an absent migration word empty; only Enable and Disable fill it.
  EXPECT_EQ(loaded->Migration, "");
  EXPECT_TRUE(loaded->EnabledAt.IsZero());
  // 12:00 at +02:00 is 10:00 UTC, the same instant as 1767348000.
  EXPECT_EQ(loaded->UpdatedAt, base::Time::Unix(1767348000));

  auto gate = RequireSourceArtifacts(dir.path());
  ASSERT_TRUE(gate.has_value()) << gate.error().message();
  // The gate opens although the stored class is padded, because HasDataClass trims both sides, and
  // it returns the entry with its padding.
  EXPECT_EQ(*gate, *loaded);
}

TEST(CloudSyncStateTest, HasDataClass) {
  struct Case {
    std::vector<std::string> classes;
    std::string query;
    bool want;
  };
  // The cases pin trimming on either side, case sensitivity, whole-word matching (the "_v2" entry
  // does not count) and a blank query, which fails even against blank entries.
  const std::vector<Case> cases = {
      {{"source_artifacts"}, "source_artifacts", true},
      {{"  source_artifacts\t"}, "source_artifacts", true},
      {{"source_artifacts"}, " source_artifacts ", true},
      {{"Source_Artifacts"}, "source_artifacts", false},
      {{"source_artifacts_v2"}, "source_artifacts", false},
      {{"other", "source_artifacts"}, "source_artifacts", true},
      {{}, "source_artifacts", false},
      {{"", "  "}, "", false},
      {{"", "  "}, "   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\"");
    State state;
    state.DataClasses = c.classes;
    EXPECT_EQ(HasDataClass(state, c.query), c.want);
  }
}

TEST(CloudSyncStateTest, EnableThenDisableKeepsWhatWasReviewed) {
  TempDir dir;
  // Starts from the consent-preserved word because it differs from the one used to fill a blank,
  // so the check after Enable shows that it was kept.
  auto initial = EnsureDisabledMigration(dir.path(), true, kClock0);
  ASSERT_TRUE(initial.has_value()) << initial.error().message();

  // Five roots come down to two: the padded and the plain "/r/b" merge, the empty and the tab
  // entry go, and sorting puts "/r/a" first.
  auto enabled = Enable(dir.path(), *initial, {"  /r/b ", "/r/b", "", "/r/a", "\t"},
                        {" source_artifacts", "source_artifacts"}, kClock1);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_TRUE(enabled->Enabled);
  EXPECT_EQ(enabled->ReviewedSourceRoots, (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_EQ(enabled->DataClasses, (std::vector<std::string>{"source_artifacts"}));
  EXPECT_EQ(enabled->BackupBoundary, "source_faithful_private_object_storage");
  EXPECT_EQ(enabled->Migration, "d048_consent_preserved_global_disabled");
  EXPECT_EQ(enabled->EnabledAt, kT1);
  EXPECT_EQ(enabled->UpdatedAt, kT1);
  EXPECT_TRUE(enabled->DisabledAt.IsZero());
  EXPECT_EQ(*Load(dir.path()), *enabled);
  auto gate = RequireSourceArtifacts(dir.path());
  ASSERT_TRUE(gate.has_value()) << gate.error().message();
  EXPECT_EQ(*gate, *enabled);

  auto disabled = Disable(dir.path(), *enabled, kClock2);
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  EXPECT_FALSE(disabled->Enabled);
  // Disable moves only DisabledAt and UpdatedAt; the time of the last Enable stays at kT1.
  EXPECT_EQ(disabled->EnabledAt, kT1);
  EXPECT_EQ(disabled->DisabledAt, kT2);
  EXPECT_EQ(disabled->UpdatedAt, kT2);
  EXPECT_EQ(disabled->ReviewedSourceRoots, enabled->ReviewedSourceRoots);
  EXPECT_EQ(disabled->DataClasses, enabled->DataClasses);
  // The boundary follows the kept classes, so it stays source-faithful while sync is off.
  EXPECT_EQ(disabled->BackupBoundary, "source_faithful_private_object_storage");
  EXPECT_EQ(disabled->RemoteRetentionPolicy, "retain_until_explicit_cloud_deletion");
  // Also shows that the 123 nanoseconds of kT2 are not rounded away in the file.
  EXPECT_EQ(*Load(dir.path()), *disabled);

  // The stored state still holds the source artifacts, so both gates refuse for the switch alone
  // and neither asks for reconfirmation.
  for (auto gate_fn : {RequireEnabled, RequireSourceArtifacts}) {
    auto refused = gate_fn(dir.path());
    ASSERT_FALSE(refused.has_value());
    // Is rather than SameAs, because this refusal is a new error built around the sentinel to
    // carry the state.
    EXPECT_TRUE(base::Is(refused.error(), ErrCloudSyncDisabled));
    EXPECT_EQ(refused.error().message(), "cloud sync is disabled");
    const State* carried = RefusedState(refused.error());
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(*carried, *disabled);
  }
}

TEST(CloudSyncStateTest, EnabledWithoutSourceArtifactsNeedsReconfirmation) {
  TempDir dir;
  State blank;
  // Spaces alone count as blank, so Enable replaces them with the fresh word.
  blank.Migration = "  ";
  // Both classes are blank and normalise to an empty list, which gives an enabled state without
  // the source artifacts.
  auto enabled = Enable(dir.path(), blank, {"/r"}, {" ", ""}, kClock1);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_EQ(enabled->Version, 1);
  EXPECT_EQ(enabled->Migration, "fresh_d050_local_default");
  EXPECT_TRUE(enabled->DataClasses.empty());
  EXPECT_EQ(enabled->BackupBoundary, "redacted_normalized_strovia_records");
  EXPECT_EQ(MustRead(Path(dir.path())).find("dataClasses"), std::string::npos);

  auto on = RequireEnabled(dir.path());
  ASSERT_TRUE(on.has_value()) << on.error().message();
  auto refused = RequireSourceArtifacts(dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrSourceArtifactsReconfirm));
  // The two refusals have to stay distinct, since this state is switched on and lacks only the
  // class.
  EXPECT_FALSE(base::Is(refused.error(), ErrCloudSyncDisabled));
  EXPECT_EQ(refused.error().message(), "source-artifact sync requires explicit reconfirmation");
  ASSERT_NE(RefusedState(refused.error()), nullptr);
  EXPECT_EQ(*RefusedState(refused.error()), *enabled);

  // Disable keeps the classes exactly as given and decides the boundary from them.
  State handwritten = *enabled;
  handwritten.Migration = "";
  // Padded and out of order on purpose: normalising would give {"a", "b", "source_artifacts"}, so
  // the comparison below would notice it. The padded entry still decides the boundary.
  handwritten.DataClasses = {" source_artifacts", "b", "a"};
  auto disabled = Disable(dir.path(), handwritten, kClock2);
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  EXPECT_EQ(disabled->DataClasses, handwritten.DataClasses);
  EXPECT_EQ(disabled->BackupBoundary, "source_faithful_private_object_storage");
  EXPECT_EQ(disabled->Migration, "fresh_d050_local_default");
}

TEST(CloudSyncStateTest, SaveFillsVersionAndTimeInUtcWithoutChangingTheCaller) {
  TempDir dir;
  State state;
  // The instant is 10:00 UTC held at an offset of two hours, so a Save that did not convert would
  // write 12:00 with +02:00.
  state.EnabledAt = base::Time::Unix(1767348000).WithOffset(2 * 3600);
  const State before = state;
  ASSERT_TRUE(Save(dir.path(), state, kClock0).has_value());
  // The caller's version is still 0 and its time still zero, because Save fills in its own copy.
  EXPECT_EQ(state.Version, before.Version);
  EXPECT_TRUE(state.UpdatedAt.IsZero());

  const std::string text = MustRead(Path(dir.path()));
  EXPECT_NE(text.find("\"version\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"updatedAt\": \"2026-01-02T10:00:00.5Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"enabledAt\": \"2026-01-02T10:00:00Z\""), std::string::npos) << text;
  // Version and updatedAt are what Load insists on, so even a nearly empty state can be read back
  // once saved.
  EXPECT_TRUE(Load(dir.path()).has_value());
}

TEST(CloudSyncStateTest, FailedSaveReportsItsStepAndKeepsThePreviousFile) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas below cannot capture and get the directory as their
    // argument. It returns void, as the ASSERT macros inside them require.
    void (*arrange)(const std::string& data_dir);
    bool no_file_growth;  // the temporary file cannot be written
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"data dir is a file", [](const std::string& data_dir) { MustWrite(data_dir, "x"); }, false,
       "create data dir: "},
      {"temporary file cannot be written",
       [](const std::string& data_dir) {
         ASSERT_TRUE(base::MkdirAll(data_dir).has_value());
         MustWrite(Path(data_dir), "previous");
       },
       true, "write cloud sync state: "},
      {"final name taken by a directory",
       [](const std::string& data_dir) {
         // With a directory under the final name the temporary file can still be written, and only
         // the rename fails.
         ASSERT_TRUE(base::MkdirAll(Path(data_dir) + "/keep").has_value());
       },
       false, "commit cloud sync state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string data_dir = base::filepath::Join(tmp.path(), "data");
    c.arrange(data_dir);
    // Holds text only in the second case. In the first the path runs through a regular file and in
    // the third it is a directory, so both reads fail and the comparison below is skipped.
    auto before = base::ReadFile(Path(data_dir));

    State state;
    state.Version = 1;
    base::Status st;
    {
      // The inner scope ends the growth limit before the checks run. The optional keeps it out of
      // the cases that must fail for another reason.
      std::optional<base::testing::NoFileGrowth> full;
      if (c.no_file_growth) full.emplace();
      st = Save(data_dir, state, kClock0);
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    if (before) {
      EXPECT_EQ(MustRead(Path(data_dir)), *before);
    }
  }

  // A failed rename leaves no temporary file behind.
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(Path(tmp.path()) + "/keep").has_value());
  ASSERT_FALSE(Save(tmp.path(), State{}, kClock0).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    names.push_back(e.path().filename());
  // The one name left is the directory that blocked the rename.
  EXPECT_EQ(names, std::vector<std::string>{"cloud-sync.json"});
}

TEST(CloudSyncStateTest, SaveLeavesALeftoverTemporaryFileAlone) {
  TempDir dir;
  const std::string leftover = Path(dir.path()) + ".tmp";
  const std::string garbage =
      "{\"version\": 1, \"enabled\": true, garbage from an interrupted write";
  MustWrite(leftover, garbage);
  // A mode unlike the 0600 that Save gives its file: had Save reused this leftover, the wider mode
  // or the garbage could show up in the result.
  ASSERT_EQ(::chmod(leftover.c_str(), 0644), 0);
  ASSERT_TRUE(EnsureDisabledMigration(dir.path(), false, kClock0).has_value());
  EXPECT_EQ(PermissionsOf(Path(dir.path())), 0600u);
  EXPECT_TRUE(Load(dir.path()).has_value());
  // The leftover is neither written to nor removed, so its text has to be unchanged.
  EXPECT_EQ(MustRead(leftover), garbage);
}

// The heartbeat's wire keys, in order: the cloud reads them by these names.
TEST(HealthSnapshotTest, WireKeys) {
  HealthSnapshot h;
  h.CaptureState = "healthy";
  h.BackupState = "durable";
  h.ArtifactCount = 3;
  // 2147483648 is one more than a 32-bit signed integer holds, so the value also checks that the
  // count stays 64 bits wide.
  h.CapacityBytes = 2147483648;
  h.MaxArtifactBytes = 536870912;
  h.MaxMultipartParts = 10000;
  h.RetentionPolicy = "keep";
  auto text = json::Marshal(h);
  ASSERT_TRUE(text.has_value());
  // The exact text pins the key order of JsonFields and shows that zero counts and empty strings
  // are sent, with only the two kOmitEmpty keys missing.
  EXPECT_EQ(
      *text,
      R"({"captureState":"healthy","uploadState":"","backupState":"durable",)"
      R"("processingState":"","searchState":"","restoreState":"","artifactCount":3,)"
      R"("byteCount":0,"pendingCount":0,"uploadingCount":0,"verifiedCount":0,)"
      R"("processingCount":0,"searchableCount":0,"quarantinedCount":0,)"
      R"("missingObjectCount":0,"metadataMismatchCount":0,"multipartParts":0,)"
      R"("queueLagMillis":0,"retryCount":0,"recoveryCount":0,)"
      R"("capacityBytes":2147483648,"maxArtifactBytes":536870912,"maxMultipartParts":10000,)"
      R"("uploadTimeoutSeconds":0,"processingLeaseSeconds":0,"retentionPolicy":"keep","costClass":""})");
  // The last success and the last error code are sent only when known.
  h.LastSuccessAt = base::Time::Unix(1767225600).Add(500 * base::kMillisecond);
  h.LastErrorCode = "quota_exceeded";
  text = json::Marshal(h);
  ASSERT_TRUE(text.has_value());
  // Only the tail is compared, as the earlier keys are covered above. Adding 500 milliseconds to
  // midnight has to print as ".5", without trailing zeros.
  EXPECT_TRUE(text->ends_with(
      R"("costClass":"","lastSuccessAt":"2026-01-01T00:00:00.5Z","lastErrorCode":"quota_exceeded"})"))
      << *text;
}

}  // namespace
}  // namespace strovia::cloudsync
