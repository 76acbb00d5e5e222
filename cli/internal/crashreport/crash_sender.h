// A minimal client of the error-reporting service (its envelope protocol,
// version 7): events are built here, pass the before-send hook, wait in
// memory, and go out only when Flush sends them within its time limit.
// It records no breadcrumbs, transactions, logs or metrics, and sends
// nothing but the events it was asked to capture.
//
//   auto client = TRY(CrashReportClient::New({.DSN = dsn, .Release = r, ...}));
//   client->CaptureMessage("strovia.daemon.failed", {{"exit_code", "1"}});
//   client->Flush(2 * base::kSecond);
//
// The DSN is "<scheme>://<public key>[:<secret key>]@<host>[/<path>]/<project>";
// events are posted to "<scheme>://<host>[/<path>]/api/<project>/envelope/"
// with the key in the X-Sentry-Auth header. Only https, or http to this
// machine, is accepted, so an event never crosses the network in the clear.
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/crashreport/crash_event.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/base/time.h"

namespace strovia::crashreport {

struct crashReportDSN {
  std::string PublicKey;
  std::string SecretKey;  // empty in current DSNs
  std::string ProjectID;
  std::string EnvelopeURL;
};

// Errors: "invalid DSN: ..." (never quoting the DSN, whose key is a
// credential).
base::Result<crashReportDSN> parseCrashReportDSN(std::string_view dsn);

class CrashReportClient {
 public:
  struct Options {
    std::string DSN{};
    std::string Release{};
    std::string Environment{};
    std::map<std::string, std::string> Tags{};  // on every event, under the capture's own
    // Rewrites every event before it is queued; unset: sent as built.
    std::function<daemonEvent(daemonEvent)> BeforeSend{};
    std::string ClientVersion{};  // "strovia/<version>" in the auth header and the sdk member
    http::ClientOptions HTTP{};   // tests inject their transport here
  };

  // Fails when the DSN cannot be used.
  static base::Result<std::unique_ptr<CrashReportClient>> New(Options options);

  // A message event at level "error" with the capture's own tags.
  void CaptureMessage(std::string_view message, const std::map<std::string, std::string>& tags);
  // A crash: an exception event at level "fatal" that the program caught
  // and will let end the process.
  void CaptureCrash(std::string_view type, std::string_view value);

  // Sends the waiting events, giving up on whatever is not delivered within
  // `limit`; those are dropped. Returns the number delivered (accepted with
  // a 2xx status).
  int Flush(base::Duration limit);

 private:
  CrashReportClient(Options options, crashReportDSN dsn);
  void enqueue(daemonEvent event);
  http::Request envelope(const std::string& event_json, const std::string& event_id) const;

  Options options_;
  crashReportDSN dsn_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> pending_;  // event id, event JSON
};

}  // namespace strovia::crashreport
