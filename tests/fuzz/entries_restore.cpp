// Entries of what a restore or a pull reads from the cloud: the tar of a
// Cline task and its extraction, restore manifests, and normalized sync
// records. Replies come through a stand-in transport into the same clients
// production uses; nothing goes to the network.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/agents/agents.h"
#include "core/artifactsync/client/client.h"
#include "core/base/files.h"
#include "core/base/http/transport_testing.h"
#include "core/base/path.h"
#include "core/restore/normalized.h"
#include "core/restore/runner.h"
#include "core/syncclient/client.h"
#include "core/syncrestore/syncrestore.h"
#include "tests/fuzz/archive.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kEndpoint = "https://cloud.example";

// A client template whose every call is answered by `reply` for the
// request at `path`, 404 for any other.
http::Client Answering(std::string path, std::string reply) {
  auto transport = std::make_shared<http::testing::FakeTransport>(
      [path = std::move(path), reply = std::move(reply)](const http::Request& req) {
        if (req.url.ends_with(path)) return http::testing::Reply(200, reply);
        return http::testing::Reply(404, R"({"error":{"code":"not_found"}})");
      });
  return http::Client({.transport = transport});
}

base::Result<restore::Runner> NewRunner(sqlite::Store* store, const std::string& dir) {
  return restore::NewRunner(
      restore::Options{.Store = store, .DataDir = dir, .Now = [] { return FixedClock().Now(); }});
}

}  // namespace

void FuzzRestoreTar(std::string_view input) {
  auto store = NewArchive();
  const std::string dir = FreshDir("restore_tar");
  auto runner = NewRunner(store.get(), dir);
  if (!runner) std::abort();
  const std::string tar = fp::Join(dir, "staged.tar");
  if (!base::WriteFile(tar, input)) std::abort();
  restore::Entry entry;
  entry.Artifact = restore::Artifact{
      .ArtifactID = "art-1", .SourceType = "cline", .ContentType = "application/x-tar"};
  auto path = runner->prepareParserPath(base::Context::Background(), "rm_1", entry, tar);
  if (!path) return;
  // What the restore does next: parse the task file it found.
  (void)agents::Find(schema::kSourceCline)->ParseFile(path->Path, 0, parsers::ParseOptions());
  if (!path->RemoveDir.empty()) (void)base::RemoveAll(path->RemoveDir);
}

void FuzzRestoreManifest(std::string_view input) {
  auto store = NewArchive();
  const std::string dir = FreshDir("restore_manifest");
  auto runner = NewRunner(store.get(), dir);
  if (!runner) std::abort();
  artifactsync::HTTPClient client = artifactsync::NewHTTPClient(
      kEndpoint, "fuzz-token", Answering("/v1/sync/restores", std::string(input)));
  client.Now = [] { return FixedClock().Now(); };
  const base::Context& ctx = base::Context::Background();
  auto manifest = client.CreateRestoreManifest(ctx, restore::Scope{.Mode = "whole"}, "fuzz-key");
  if (!manifest) return;
  // Every download is refused (404); the manifest's own checks, counts and
  // staging rows still run.
  (void)runner->Apply(ctx, &client, *manifest);
}

void FuzzSyncRecords(std::string_view input) {
  auto store = NewArchive();
  syncclient::Client client{.Endpoint = std::string(kEndpoint),
                            .Token = "fuzz-token",
                            .HTTPClient = Answering("/v1/sync/sessions/ses-1", std::string(input))};
  const base::Context& ctx = base::Context::Background();
  auto snapshot = client.SessionSnapshot(ctx, "ses-1");
  if (!snapshot) return;
  syncrestore::ArchiveStore archive(*store);
  // `pull` of one session, a restore of the session as the cloud keeps it,
  // and the whole page.
  (void)syncrestore::ApplySessionPull(ctx, &archive, "ses-1", *snapshot);
  (void)restore::ApplyNormalized(ctx, &archive, restore::LegacySession{.SessionID = "ses-1"},
                                 *snapshot);
  (void)syncrestore::Apply(ctx, &archive, *snapshot);
}

}  // namespace strovia::fuzz
