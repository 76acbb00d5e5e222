/*
 * Runs the local HTTP server, carries each request from raw target to finished reply, and lets
 * tests read and change the same state directly. Catch-all handlers lead to Serve, which matches a
 * route, logs the request, takes a queued fault, runs the route's handler and then edits, cuts or
 * paces the reply if the fault says so. One mutex guards the state, log, fault queue and stopping
 * flag; it is released during stalls, so other requests go on meanwhile. Start must succeed before
 * anything is served, and destruction wakes the stalls before joining the server thread.
 */
#include "tests/fakes/cloud_standin.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "core/base/text.h"
#include "tests/fakes/service.h"
#include "tests/fakes/state.h"

namespace strovia::fakes {

namespace {

using internal::Route;

// Built on first use; a function-local static is initialised once even when several server threads
// arrive together. The order counts, because Match returns the first route that fits.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> r;
    internal::AddAuthRoutes(r);
    internal::AddMachineRoutes(r);
    internal::AddHeartbeatRoutes(r);
    internal::AddArtifactRoutes(r);
    internal::AddStorageRoutes(r);
    internal::AddRestoreRoutes(r);
    internal::AddRecordRoutes(r);
    internal::AddShareRoutes(r);
    internal::AddSetupBackupRoutes(r);
    return r;
  }();
  return routes;
}

// The route for a method and raw path, with its "{}" segments decoded.
// Segments are split before decoding, so an escaped "/" stays inside its
// segment.
const Route* Match(std::string_view method, std::string_view path,
                   std::vector<std::string>& params) {
  std::vector<std::string_view> got = base::Split(path, "/");
  for (const Route& route : Routes()) {
    if (route.method != method) continue;
    std::vector<std::string_view> want = base::Split(route.pattern, "/");
    if (want.size() != got.size()) continue;
    // Cleared for each candidate, since an earlier pattern may have stored a segment before it
    // failed on a later one.
    params.clear();
    bool ok = true;
    for (size_t i = 0; i < want.size() && ok; ++i) {
      if (want[i] == "{}") {
        // The false keeps a "+" in a path as it is; only query strings read it as a space. An
        // empty segment does not satisfy "{}".
        std::string decoded = httplib::detail::decode_url(std::string(got[i]), false);
        ok = !decoded.empty();
        params.push_back(std::move(decoded));
      } else {
        ok = want[i] == got[i];
      }
    }
    if (ok) return &route;
  }
  return nullptr;
}

internal::Request ParseRequest(const httplib::Request& req) {
  internal::Request out;
  out.method = req.method;
  // The raw target is used because the library's own path is already decoded, and Match has to
  // split before decoding.
  std::string_view target = req.target;
  size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  // "a=1&b&c=x+y" gives a as "1", b as an empty value and c as "x y". Only the first "=" splits,
  // so "k=a=b" gives k the value "a=b".
  for (std::string_view pair : base::Split(out.query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    std::string value = eq == std::string_view::npos
                            ? ""
                            : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    out.query_params.emplace(std::move(key), std::move(value));
  }
  for (const auto& [k, v] : req.headers) {
    // The server library files the peer's addresses among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    out.headers.emplace_back(k, v);
  }
  out.body = req.body;
  return out;
}

void WriteReply(const internal::Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.body.empty() || !reply.content_type.empty())
    res.set_content(reply.body, reply.content_type);
}

}  // namespace

CloudStandin::CloudStandin(Options options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()),
      state_(std::make_unique<internal::State>()) {
  if (options_.part_size < 1) options_.part_size = 1;
  state_->accounts.emplace(std::string(kDefaultAccount),
                           Account{.UserID = std::string(kDefaultAccount),
                                   .DisplayName = "Stand-in User",
                                   .Email = "user@standin.test",
                                   .OrganizationID = "org_standin",
                                   .Plan = "pro"});
  // Like a real service, a connection serves many requests (the server
  // library's own default closes it after five), and a reply's head and
  // body are not held apart by Nagle's algorithm (40 ms a reply).
  server_->set_keep_alive_max_count(10000);
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // The patterns take every path, so routing is left to Match and even an unknown path reaches
  // Serve, where it is logged and answered with a 404.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
}

CloudStandin::~CloudStandin() {
  {
    // The flag is set under the lock so that a StallFor between its check and its wait cannot miss
    // the notification. Stalls must be released before the join, which waits for the replies in
    // progress.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  // Only a Start that bound its port leaves a thread to join; otherwise there is nothing to stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

base::Result<std::string> CloudStandin::Start() {
  int port = options_.port == 0
                 ? server_->bind_to_any_port("127.0.0.1")
                 : (server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port <= 0)
    return base::Fail(base::Errorf("cloud stand-in: cannot listen on 127.0.0.1:{}", options_.port));
  // Set before the thread exists, so handlers can read it without a lock.
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs would be lost: wait (bounded) for it.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The wait above is at most 1000 sleeps of 2 ms, about two seconds; the URL is returned either
  // way.
  return base_url_;
}

base::Time CloudStandin::Now() const {
  // Takes no lock, so it can be called with mu_ held. An injected clock moves the expiry times but
  // not StallFor, which waits in real time.
  return (options_.clock ? options_.clock->Now() : base::Now()).UTC();
}

void CloudStandin::StallFor(base::Duration d) {
  // The caller must not hold mu_, which is not recursive. The wait gives the lock up while it
  // sleeps, and returns at once if stopping has already begun.
  std::unique_lock<std::mutex> lock(mu_);
  stopping_cv_.wait_for(lock, std::chrono::nanoseconds(d), [this] { return stopping_; });
}

void CloudStandin::Serve(const httplib::Request& hreq, httplib::Response& hres) {
  // Ranges are the storage handler's business, never the server library's.
  const_cast<httplib::Request&>(hreq).ranges.clear();
  if (hreq.path.starts_with("/_standin/")) return ServeControl(hreq, hres);

  internal::Request req = ParseRequest(hreq);
  const Route* route = Match(req.method, req.path, req.params);
  std::optional<Fault> fault;
  size_t logged = 0;
  {
    // Logging and taking the fault share one locked section, so faults are handed out in log
    // order. The entry is made before the handler runs, so unknown paths, with an empty endpoint,
    // and faulted requests show up too.
    std::lock_guard<std::mutex> lock(mu_);
    LoggedRequest entry;
    entry.endpoint = route ? std::string(route->endpoint) : std::string();
    entry.method = req.method;
    entry.path = req.path;
    entry.query = req.query;
    entry.body = req.body;
    entry.remote_port = hreq.remote_port;
    for (const auto& [k, v] : req.headers) {
      if (base::AsciiLower(k) == "authorization")
        entry.SetAuthorization(v);
      else
        entry.headers.emplace_back(k, v);
    }
    // The size before the push is the index of the new entry; ThrottleReply uses it to find the
    // entry again.
    logged = log_.size();
    log_.push_back(std::move(entry));
    if (route) fault = faults_.Take(route->endpoint);
  }

  internal::Reply reply;
  if (route == nullptr) {
    internal::ReplyError(reply, 404, "not_found", "no such endpoint");
    return WriteReply(reply, hres);
  }
  bool expire = false;
  if (fault) {
    // kStatus and kDrop return before the handler, so they leave the state unchanged. The other
    // kinds go on to it, and a stall happens first, with the lock released.
    switch (fault->kind) {
      case Fault::Kind::kStatus:
        internal::ReplyError(reply, fault->status, fault->code, "injected fault", fault->retryable);
        return WriteReply(reply, hres);
      case Fault::Kind::kDrop:
        // Headers that promise a body, then the connection closes.
        hres.set_content_provider(64, "application/json",
                                  [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      case Fault::Kind::kStall:
        StallFor(fault->stall);
        break;
      case Fault::Kind::kExpire:
        expire = true;
        break;
      case Fault::Kind::kDropAfter:
      case Fault::Kind::kStallAfter:
        break;  // the reply is cut once it is known
      case Fault::Kind::kMoreFollows:
        break;  // the reply is changed once it is known
      case Fault::Kind::kThrottle:
        break;  // the reply is paced once it is known
      case Fault::Kind::kRangeElsewhere:
      case Fault::Kind::kRangeOfNewer:
        break;  // the handler answers the range so
    }
  }

  {
    // Held for the whole handler: handlers run one at a time and need no locking of their own. The
    // call carries a single time, so one request sees one "now" throughout.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    internal::Call call{.state = *state_,
                        .options = options_,
                        .req = req,
                        .reply = reply,
                        .now = Now(),
                        .base_url = base_url_,
                        .expire_operations = expire,
                        .range_elsewhere = fault && fault->kind == Fault::Kind::kRangeElsewhere,
                        .range_of_newer = fault && fault->kind == Fault::Kind::kRangeOfNewer};
    // A failed Authenticate has already written its refusal into the reply, so the handler is
    // simply skipped.
    if (route->auth == internal::Auth::kNone || internal::Authenticate(call)) route->handler(call);
  }
  if (fault && fault->kind == Fault::Kind::kMoreFollows && reply.status == 200) {
    // The snapshot's last key, as both of its writers put it.
    const std::string_view last = R"("hasMore":false})";
    // The search runs from the end, so the same text inside an earlier message is left alone. The
    // edit must precede WriteReply, which copies the body; if the text is not found, the reply
    // goes out unchanged.
    if (const size_t at = reply.body.rfind(last); at != std::string::npos)
      reply.body.replace(at, last.size(), R"("hasMore":true})");
  }
  // Sets the status and headers for the cut and throttled replies too; those then only replace the
  // body with a provider.
  WriteReply(reply, hres);
  if (fault && (fault->kind == Fault::Kind::kDropAfter || fault->kind == Fault::Kind::kStallAfter))
    CutReply(*fault, std::move(reply), hres);
  if (fault && fault->kind == Fault::Kind::kThrottle)
    ThrottleReply(*fault, std::move(reply), hres, logged);
}

void CloudStandin::ThrottleReply(const Fault& fault, internal::Reply reply, httplib::Response& hres,
                                 size_t logged) {
  // Twenty pieces a second: steady enough that no client takes it for a
  // stall, whatever its low-speed window.
  constexpr base::Duration kPace = 50 * base::kMillisecond;
  // A rate of 100000 bytes a second gives pieces of 5000. A rate below 20 would divide to 0, so
  // the floor of 1 makes 20 bytes a second the slowest pace.
  const size_t piece = static_cast<size_t>(std::max<int64_t>(fault.rate / 20, 1));
  const size_t size = reply.body.size();
  hres.body.clear();  // a body set already would be sent instead of the provider's
  uint64_t clears = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clears = log_clears_;
  }
  // The provider runs after Serve has returned, so it owns the body and holds copies of the rest.
  // It is called again with a growing offset until size bytes are out: 12000 bytes in pieces of
  // 5000 go as 5000, 5000 and 2000.
  hres.set_content_provider(size, reply.content_type,
                            [this, body = std::move(reply.body), piece, logged, clears](
                                size_t offset, size_t, httplib::DataSink& sink) {
                              const size_t n = std::min(piece, body.size() - offset);
                              if (!sink.write(body.data() + offset, n)) return false;
                              {
                                std::lock_guard<std::mutex> lock(mu_);
                                if (clears == log_clears_ && logged < log_.size())
                                  log_[logged].paced_bytes += static_cast<int64_t>(n);
                              }
                              StallFor(kPace);
                              return true;
                            });
}

void CloudStandin::CutReply(const Fault& fault, internal::Reply reply, httplib::Response& hres) {
  // A negative count becomes 0 and a count past the end becomes the body's size, in which case the
  // reply goes out whole.
  const size_t cut = static_cast<size_t>(std::clamp<int64_t>(fault.bytes, 0, reply.body.size()));
  const bool drop = fault.kind == Fault::Kind::kDropAfter;
  const size_t size = reply.body.size();
  hres.body.clear();  // a body set already would be sent instead of the provider's
  hres.set_content_provider(size, reply.content_type,
                            [this, body = std::move(reply.body), cut, drop, stall = fault.stall](
                                size_t offset, size_t, httplib::DataSink& sink) {
                              // With a body of 100 bytes and a cut at 40, the first call sends 40
                              // and the next starts at offset 40, where it either fails, leaving
                              // the promised 100 unmet, or waits and sends the other 60.
                              if (offset < cut)
                                return sink.write(body.data() + offset, cut - offset);
                              if (drop) return false;
                              StallFor(stall);
                              return sink.write(body.data() + offset, body.size() - offset);
                            });
}

// ---- accounts and logins ----

void CloudStandin::AddAccount(Account account) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = account.UserID;
  state_->accounts[id] = std::move(account);
}

std::string CloudStandin::IssueToken(std::string_view account, std::string_view machine_id,
                                     base::Duration lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  internal::State& s = *state_;
  base::Time now = Now();
  // The machine id doubles as the label. No refresh token is made for this login, so it cannot be
  // renewed through Refresh.
  if (!machine_id.empty()) internal::RegisterMachine(s, account, machine_id, machine_id, now);
  std::string session = internal::NextID(s, "sess_");
  s.sessions[session] = internal::LoginSession{
      .ID = session, .Account = std::string(account), .MachineID = std::string(machine_id)};
  std::string token = internal::NewSecret("sat_");
  s.access_tokens[token] = internal::AccessToken{
      .Session = session, .ExpiresAt = lifetime > 0 ? now.Add(lifetime) : base::Time()};
  return token;
}

std::vector<std::string> CloudStandin::PendingUserCodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  base::Time now = Now();
  for (const auto& [code, d] : state_->device_codes)
    if (d.ApprovedAccount.empty() && !d.Consumed && now.Before(d.ExpiresAt))
      out.push_back(d.UserCode);
  return out;
}

base::Status CloudStandin::ApproveDevice(std::string_view user_code, std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  // Refused here because IssuePair looks the account up with operator[], which would add an empty
  // account for an unknown id.
  if (!state_->accounts.contains(std::string(account)))
    return base::Fail(base::Errorf("no account {}", account));
  base::Time now = Now();
  for (auto& [code, d] : state_->device_codes) {
    // An earlier approval is no obstacle: until the code is consumed, a second call moves the
    // login to the new account.
    if (d.UserCode != user_code || d.Consumed || !now.Before(d.ExpiresAt)) continue;
    d.ApprovedAccount = std::string(account);
    return base::Ok();
  }
  return base::Fail(base::Errorf("no pending device login with user code {}", user_code));
}

// ---- machines ----

std::optional<MachineView> CloudStandin::Machine(std::string_view account,
                                                 std::string_view machine_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const internal::MachineRecord* m = internal::FindMachine(*state_, account, machine_id);
  if (m == nullptr) return std::nullopt;
  return internal::ViewOf(*m);
}

base::Status CloudStandin::RevokeMachine(std::string_view account, std::string_view machine_id) {
  std::lock_guard<std::mutex> lock(mu_);
  internal::MachineRecord* m = internal::FindMachine(*state_, account, machine_id);
  if (m == nullptr) return base::Fail(base::Errorf("no machine {} in {}", machine_id, account));
  // A repeated call keeps the first revocation time. No token is touched, since Authenticate
  // checks the machine on each request.
  if (!m->RevokedAt) m->RevokedAt = Now();
  return base::Ok();
}

std::vector<HeartbeatView> CloudStandin::Heartbeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->heartbeats;
}

// ---- artifacts and records ----

std::optional<ArtifactView> CloudStandin::Artifact(std::string_view artifact_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_->artifacts.find(std::string(artifact_id));
  if (it == state_->artifacts.end()) return std::nullopt;
  const internal::StoredArtifact& a = it->second;
  ArtifactView v{.ID = a.ID,
                 .State = a.State,
                 .SessionID = a.Manifest.Identity.SessionID,
                 .Completed = a.Completed,
                 .Object = a.Object};
  for (const auto& [n, part] : a.Parts) v.PartsReceived.push_back(n);
  return v;
}

base::Status CloudStandin::SetArtifactState(std::string_view artifact_id, std::string_view state,
                                            std::optional<base::Time> verified_at,
                                            std::string_view error_code) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_->artifacts.find(std::string(artifact_id));
  if (it == state_->artifacts.end()) return base::Fail(base::Errorf("no artifact {}", artifact_id));
  internal::StoredArtifact& a = it->second;
  a.State = std::string(state);
  a.VerifiedAt = verified_at;
  a.UpdatedAt = Now();
  // Cleared first, so an error from an earlier call does not outlive a change made without a code.
  a.Error.reset();
  if (!error_code.empty())
    a.Error = wire::SafeError{
        .Code = std::string(error_code), .ArtifactID = a.ID, .Generation = a.Manifest.Generation};
  return base::Ok();
}

void CloudStandin::AddRedactionRule(RedactionRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->redaction_rules.push_back(std::move(rule));
}

void CloudStandin::AddGeneratedSession(GeneratedSession session) {
  std::lock_guard<std::mutex> lock(mu_);
  // A page of less than one message would never get through the session.
  if (session.page_messages < 1) session.page_messages = 1;
  std::string id = session.id;
  state_->generated_sessions[id] = std::move(session);
}

void CloudStandin::AddManifestRewrite(ManifestRewrite rewrite) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->manifest_rewrites.push_back(std::move(rewrite));
}

// ---- faults and the log ----

void CloudStandin::InjectFault(std::string_view endpoint, Fault fault, int times) {
  // Serve asks the queue only by the endpoint name of a matched route, so a fault under any other
  // name is not taken there.
  std::lock_guard<std::mutex> lock(mu_);
  faults_.Add(endpoint, std::move(fault), times);
}

std::vector<LoggedRequest> CloudStandin::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<LoggedRequest> CloudStandin::Requests(std::string_view endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LoggedRequest> out;
  // Requests that matched no route carry an empty endpoint, so an empty name finds those.
  for (const LoggedRequest& r : log_)
    if (r.endpoint == endpoint) out.push_back(r);
  return out;
}

void CloudStandin::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
  // Tells a throttled reply still being sent that its index is stale. If it was entry 0 and a new
  // request has since become entry 0, its bytes would otherwise be counted there.
  ++log_clears_;
}

}  // namespace strovia::fakes
