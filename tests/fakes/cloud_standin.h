// A stateful stand-in for the cloud service, for tests only: one HTTP server
// on 127.0.0.1 that speaks every cloud endpoint the clients call and keeps,
// in memory, what a real cloud would: accounts with device codes and rotating
// token pairs, machines (list, rename, revoke) and heartbeats, artifacts with
// their upload parts and remote states, signed upload and download URLs
// served by the same server, restore manifests built from what was uploaded,
// record-sync sessions with watermarks (snapshots paged when asked to),
// generated long sessions, shares and setup backups.
//
//   fakes::CloudStandin cloud;
//   std::string base = cloud.Start();             // "http://127.0.0.1:<port>"
//   std::string token = cloud.IssueToken(fakes::kDefaultAccount, "machine_a");
//   auto client = artifactsync::NewHTTPClient(base, token);
//   ... upload, complete, restore through the real clients ...
//   cloud.InjectFault(fakes::endpoints::kArtifactsStatus, fakes::Fault::Status(503));
//   EXPECT_TRUE(fakes::CarriesBearer(cloud.Requests()[0], token));
//
// Everything an account holds is shared by its machines, so what one machine
// backs up another can restore. Replies follow what the clients send and
// read; where the cloud's behaviour is not the clients' business (ids,
// signatures, error codes of refused requests) the stand-in picks something
// plain and keeps to it.
//
// Thread-safety: every method may be called from any thread while the server
// runs; requests are served on the server's own threads under one lock. The
// server stops when the object is destroyed (a stalled reply is released).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/node.h"
#include "core/base/time.h"
#include "tests/fakes/fault.h"
#include "tests/fakes/request_log.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace strovia::fakes {

namespace internal {
struct State;
struct Reply;
}  // namespace internal

// The endpoint names that faults and the request log use.
namespace endpoints {
inline constexpr std::string_view kDeviceStart = "auth.device.start";
inline constexpr std::string_view kDevicePoll = "auth.device.poll";
inline constexpr std::string_view kRefresh = "auth.refresh";
inline constexpr std::string_view kLogout = "auth.logout";
inline constexpr std::string_view kMachinesList = "machines.list";
inline constexpr std::string_view kMachinesRename = "machines.rename";
inline constexpr std::string_view kMachinesRevoke = "machines.revoke";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kArtifactsInitiate = "artifacts.initiate";
inline constexpr std::string_view kArtifactsResume = "artifacts.resume";
inline constexpr std::string_view kArtifactsComplete = "artifacts.complete";
inline constexpr std::string_view kArtifactsStatus = "artifacts.status";
inline constexpr std::string_view kArtifactsCancel = "artifacts.cancel";
inline constexpr std::string_view kRestoresCreate = "restores.create";
inline constexpr std::string_view kRestoresRefresh = "restores.refresh";
inline constexpr std::string_view kRecordBatches = "records.batches";
inline constexpr std::string_view kRecordSnapshot = "records.snapshot";
inline constexpr std::string_view kSharesCreate = "shares.create";
inline constexpr std::string_view kSharesList = "shares.list";
inline constexpr std::string_view kSharesRevoke = "shares.revoke";
inline constexpr std::string_view kSetupList = "setup.list";
inline constexpr std::string_view kSetupCreate = "setup.create";
inline constexpr std::string_view kSetupComplete = "setup.complete";
inline constexpr std::string_view kSetupDownload = "setup.download";
// The signed URLs.
inline constexpr std::string_view kStorageUpload = "storage.upload";
inline constexpr std::string_view kStorageDownload = "storage.download";
}  // namespace endpoints

// The account that exists from the start and that auto-approved logins join.
inline constexpr std::string_view kDefaultAccount = "user_standin";

// An account, and the principal its logins report.
struct Account {
  std::string UserID{};  // also the account's id
  std::string DisplayName{};
  std::string Email{};
  std::string OrganizationID{};
  std::string Plan{};
};

struct Options {
  // 0: a port the system picks.
  int port = 0;
  // Not owned; absent: the system clock.
  const base::Clock* clock = nullptr;
  // Lifetime of access tokens issued by logins and refreshes (0: none).
  base::Duration access_token_lifetime = base::kHour;
  base::Duration device_code_lifetime = 10 * base::kMinute;
  // The poll interval a device login start names, in seconds.
  int64_t device_poll_interval_seconds = 1;
  // Approve every device code at its first poll, into kDefaultAccount.
  bool auto_approve = false;
  // Artifacts larger than this go up in parts of this size; smaller ones in
  // one part. At least 1.
  int64_t part_size = 5 * 1024 * 1024;
  base::Duration signed_url_lifetime = 15 * base::kMinute;
  base::Duration manifest_lifetime = base::kHour;
  // The remote state an artifact takes when its completion checks out.
  std::string complete_state = "verified";
  // A session snapshot holds at most this many messages a page; more come
  // on later pages ("hasMore"), each asked for with "?after=" and the
  // previous page's watermark: a paging of the stand-in's own, which the
  // cloud's API does not define, so a client that keeps to the API sees a
  // first page that says more follow. 0: one page.
  int64_t snapshot_page_messages = 0;
};

// A session whose records the stand-in makes up when asked, so a test can
// pull a long session without keeping it anywhere: `messages` messages of
// `message_bytes` bytes of text each, `page_messages` to a page.
struct GeneratedSession {
  std::string id{};
  int64_t messages = 0, message_bytes = 0, page_messages = 1;
};

// A hostile cloud: the next restore manifest made names its
// entries' `field` ("sessionId", "artifactId", "sourceSessionId" or
// "machineId") with `prefix` put before what it holds, both in its
// artifacts and in its legacy sessions. Downloads stay those of the real
// artifacts. The field "dropGeneration" leaves out instead every artifact
// whose generation is `prefix` (a backup that lost one).
struct ManifestRewrite {
  std::string field{}, prefix{};
};

struct MachineView {
  std::string ID{}, Label{}, Status{};  // "active" or "revoked"
  base::Time RegisteredAt{};
  std::optional<base::Time> LastSeenAt{}, RevokedAt{};
};

struct HeartbeatView {
  std::string Account{}, MachineID{};
  base::Time ReceivedAt{};
  json::Node Body{};  // as sent
};

struct ArtifactView {
  std::string ID{}, State{}, SessionID{};
  std::vector<int> PartsReceived{};
  bool Completed = false;
  std::string Object{};  // the assembled bytes, once completed
};

// Record sync refuses a batch whose session, message or chunk text (or
// title) holds `needle`, naming `rule_id`.
struct RedactionRule {
  std::string needle{}, rule_id{};
};

class CloudStandin {
 public:
  explicit CloudStandin(Options options = {});
  ~CloudStandin();
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  // Starts serving; returns the base URL ("http://127.0.0.1:<port>"), or an
  // error when the port cannot be bound.
  base::Result<std::string> Start();
  const std::string& base_url() const { return base_url_; }

  // ---- accounts and logins ----
  void AddAccount(Account account);
  // A non-expiring access token of `account` (lifetime 0), bound to
  // `machine_id` when that is not empty (the machine is registered), as a
  // token given through the environment would be.
  std::string IssueToken(std::string_view account, std::string_view machine_id,
                         base::Duration lifetime = 0);
  // The user codes of device logins still waiting for approval.
  std::vector<std::string> PendingUserCodes() const;
  // Approves the login with this user code into `account`; its next poll
  // gets the token pair. Fails for an unknown or expired code.
  base::Status ApproveDevice(std::string_view user_code,
                             std::string_view account = kDefaultAccount);

  // ---- machines ----
  std::optional<MachineView> Machine(std::string_view account, std::string_view machine_id) const;
  // Revokes a machine as POST /v1/machines/{id}/revoke does.
  base::Status RevokeMachine(std::string_view account, std::string_view machine_id);
  std::vector<HeartbeatView> Heartbeats() const;

  // ---- artifacts and records ----
  std::optional<ArtifactView> Artifact(std::string_view artifact_id) const;
  // Puts an artifact into any remote state, known or not; `verified_at`
  // sets (or, absent, clears) its verification time, and a non-empty
  // `error_code` attaches an error summary to its status.
  base::Status SetArtifactState(std::string_view artifact_id, std::string_view state,
                                std::optional<base::Time> verified_at = std::nullopt,
                                std::string_view error_code = "");
  void AddRedactionRule(RedactionRule rule);
  // Serves the session's snapshot to every account.
  void AddGeneratedSession(GeneratedSession session);
  void AddManifestRewrite(ManifestRewrite rewrite);

  // ---- faults and the log ----
  void InjectFault(std::string_view endpoint, Fault fault, int times = 1);
  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> Requests(std::string_view endpoint) const;
  void ClearRequests();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  // The test-control routes under /_standin/ (control.cpp); not logged.
  void ServeControl(const httplib::Request& req, httplib::Response& res);
  base::Time Now() const;
  // Waits up to `d`, less when the stand-in stops.
  void StallFor(base::Duration d);
  // Sends the reply through a provider that breaks or holds it after the
  // fault's number of body bytes (kDropAfter, kStallAfter).
  void CutReply(const Fault& fault, internal::Reply reply, httplib::Response& hres);
  // Sends the reply's body at the fault's pace (kThrottle), counting what
  // it sent in the request's log entry (`logged`, while the log has not
  // been cleared since).
  void ThrottleReply(const Fault& fault, internal::Reply reply, httplib::Response& hres,
                     size_t logged);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string base_url_;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::unique_ptr<internal::State> state_;
  FaultQueue faults_;
  std::vector<LoggedRequest> log_;
  uint64_t log_clears_ = 0;  // how often log_ was cleared: a stale entry index is never used
};

}  // namespace strovia::fakes
