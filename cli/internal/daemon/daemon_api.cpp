#include "cli/internal/daemon/daemon_api.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/listener.h"
#include "cli/internal/apiserve/token.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/clibase/signal_cancel.h"
#include "cli/internal/credentials/cloud_session.h"
#include "cli/internal/daemon/share_manager.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/store/layout/integrity.h"

namespace strovia::daemon {

namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:7357";
// Requests in progress when a signal comes get this long to finish.
constexpr base::Duration kShutdownGrace = 2 * base::kSecond;

int fail(std::ostream& err, std::string_view message) {
  err << "daemon api failed: " << message << "\n";
  return clibase::kStatusFailure;
}

// The cloud session of each request that needs one, from the stored login of
// the data directory (refreshed when due).
api::CloudSessionResolver daemonAPICloudSessionResolver(std::string data_dir) {
  return [data_dir = std::move(data_dir)](const base::Context& ctx) {
    credentials::LocalAPICloudSession s = credentials::resolveLocalAPICloudSession(ctx, data_dir);
    return api::CloudSession{std::move(s.State), std::move(s.Endpoint), std::move(s.Token),
                             std::move(s.Failure)};
  };
}

// "--app-dir must ..." checks; the message of the failure, or empty.
std::string checkAppDir(const std::string& app_dir) {
  auto info = base::Stat(app_dir);
  if (!info) return "app directory: " + info.error().message();
  if (!info->IsDir()) return "--app-dir must be a directory";
  auto index = base::Stat(base::filepath::Join(app_dir, "index.html"));
  if (!index || !index->IsRegular()) return "--app-dir must contain a regular index.html";
  return "";
}

// Runs the listener until `stop` is cancelled (or serving fails on its own),
// then shuts it down with the grace. Returns the serving failure, if any, and
// whether every request has ended (false: some outlived the grace and may
// still use the archive).
struct Served {
  base::Status status = base::Ok();
  bool drained = true;
};

Served serveUntil(apiserve::Listener& listener, const base::Context& stop) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    base::Status status = base::Ok();
  };
  auto shared = std::make_shared<Shared>();
  const base::Context wake = stop.WithCancel();
  std::thread serving([&listener, shared, wake] {
    base::Status st = listener.Serve();
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->returned = true;
      shared->status = std::move(st);
    }
    shared->cv.notify_all();
    wake.Cancel();
  });

  (void)wake.Wait();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kShutdownGrace);
  (void)listener.Shutdown(kShutdownGrace);
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->returned; })) {
    lock.unlock();
    serving.detach();  // it ends with the process
    return Served{base::Ok(), false};
  }
  Served out{shared->status, true};
  lock.unlock();
  serving.join();
  return out;
}

}  // namespace

int runDaemonAPI(const clibase::Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("daemon api", err);
  std::string data_dir, addr, app_dir;
  bool no_auth = false;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  fs->StringVar(&addr, "addr", std::string(kDefaultAddr), "local API listen address");
  fs->StringVar(&app_dir, "app-dir", "",
                "production app build directory to serve on the same origin");
  fs->BoolVar(&no_auth, "no-auth", false, "disable local bearer auth for explicit dev/test runs");
  if (!clibase::parseFlags(*fs, args)) return clibase::kStatusUsage;

  const bool serve_app = !base::TrimSpace(app_dir).empty();
  if (serve_app) {
    if (std::string problem = checkAppDir(app_dir); !problem.empty()) return fail(err, problem);
  }

  auto lock = lifecycle::tryAcquireArchiveLifecycleLock(data_dir);
  if (!lock) return fail(err, lock.error().message());
  if (auto st = lifecycle::requireArchiveDeletionComplete(data_dir); !st)
    return fail(err, st.error().message());
  // The desktop application shows what the daemon recorded about the
  // archive, damage included, and needs the API up to show it: a file that
  // SQLite calls damaged or no database at all leaves the API serving
  // without an archive (the routes that read it answer 500), never exiting
  // into a service manager's restart loop.
  std::optional<lifecycle::CLIStore> archive;
  std::string dir;
  if (auto opened = lifecycle::openCLIStore(data_dir, sqlite::Access::kServe)) {
    archive.emplace(std::move(*opened));
    // Files of the data directory are named from the path the opener
    // resolved and locked, so that a "~" or a relative --data-dir names the
    // same files.
    dir = archive->dataDir();
  } else if (sqlite::IsCorruption(opened.error())) {
    auto resolved = clibase::resolveServicePath(data_dir);
    if (!resolved) return fail(err, resolved.error().message());
    dir = *resolved;
    err << "daemon api: serving without the archive: open local store: " << opened.error().message()
        << "\n"
        << std::flush;
  } else {
    return fail(err, "open local store: " + opened.error().message());
  }
  const base::Context ctx = base::Context::Background().WithCancel();
  clibase::SignalCancel signals(ctx);

  std::string token;
  if (!no_auth) {
    auto loaded = apiserve::LoadOrCreateToken(dir);
    if (!loaded) return fail(err, "local API token: " + loaded.error().message());
    token = std::move(*loaded);
  }

  api::Server server;
  server.Store = archive ? &archive->store() : nullptr;
  server.DataDir = dir;
  server.Token = std::move(token);
  server.AppDir = app_dir;
  server.AuthDisabled = no_auth;
  server.ResolveCloudSession = daemonAPICloudSessionResolver(dir);
  if (server.Store != nullptr) server.Shares = newDesktopShareManager(dir, server.Store);

  // The transport module is loaded and the address bound before the process
  // says it listens: a caller that waits for this line may connect at once,
  // to the port it names (the one bound when --addr asked for port 0).
  apiserve::ListenOptions listen_options;
  listen_options.stream_threads = api::kMaxEventStreams;
  auto listener = apiserve::Listener::Listen(addr, server.Handler(), listen_options);
  if (!listener) return fail(err, listener.error().message());
  out << "daemon api listening on http://" << (*listener)->Addr() << "\n";
  if (no_auth) {
    out << "daemon api auth: disabled\n";
    err << "daemon api: warning: --no-auth is a development mode: every process of every account "
           "on this "
           "machine can read and change the archive through this API\n"
        << std::flush;
  } else {
    out << "daemon api auth: local session or bearer token required (file: "
        << apiserve::TokenPath(dir) << ")\n";
  }
  if (serve_app) out << "daemon api app: serving " << app_dir << " with same-origin session auth\n";
  out << std::flush;

  Served served = serveUntil(**listener, ctx);
  if (!served.drained) {
    // A request outlived the grace: it may still be using the archive, so
    // the archive is not closed under it; the process ends instead, and the
    // system releases the lock.
    out << std::flush;
    err << std::flush;
    std::quick_exit(clibase::kStatusOK);
  }
  if (!served.status) return fail(err, served.status.error().message());
  return clibase::kStatusOK;
}

}  // namespace strovia::daemon
