// Setup backups: announce a bundle (only with consent to store its original
// bytes), PUT it to the signed URL, complete it with the part receipt, list
// a machine's backups, fetch one back through a signed URL.
//
// A backup is "pending" until a completion whose receipt matches the bytes
// that arrived (ETag, size, checksum) makes it "available"; only available
// backups are listed or downloaded. It belongs to the machine of the login
// that announced it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

// The limit itself is allowed: Create accepts 536870912 bytes and refuses 536870913.
constexpr int64_t kMaxBundleBytes = 512LL * 1024 * 1024;
constexpr std::string_view kBundleContentType = "application/octet-stream";

// The defaults are values Create refuses: no agent, a length of 0 and no consent.
struct CreateRequest {
  std::string Agent{};
  int64_t ByteLength = 0;
  std::string Checksum{};
  bool ConsentOriginalBytes = false;
};
constexpr auto JsonFields(const CreateRequest*) {
  using R = CreateRequest;
  return std::tuple{json::Field{"agent", &R::Agent}, json::Field{"byteLength", &R::ByteLength},
                    json::Field{"checksum", &R::Checksum},
                    json::Field{"consentOriginalBytes", &R::ConsentOriginalBytes}};
}

// A part receipt: its member names are its keys.
struct Receipt {
  int PartNumber = 0;
  std::string ETag{}, Checksum{};
  int64_t Size = 0;
};
constexpr auto JsonFields(const Receipt*) {
  using R = Receipt;
  return std::tuple{json::Field{"PartNumber", &R::PartNumber}, json::Field{"ETag", &R::ETag},
                    json::Field{"Checksum", &R::Checksum}, json::Field{"Size", &R::Size}};
}

struct CompleteRequest {
  std::vector<Receipt> Parts{};
};
constexpr auto JsonFields(const CompleteRequest*) {
  return std::tuple{json::Field{"parts", &CompleteRequest::Parts}};
}

struct ListReply {
  std::vector<wire::SetupBackup> Backups{};
};
constexpr auto JsonFields(const ListReply*) {
  return std::tuple{json::Field{"backups", &ListReply::Backups}};
}

// Accepts "sha256:" and exactly 64 lowercase hex digits, 71 characters in all. Complete compares
// this checksum as text with one it builds from the uploaded bytes, so a second spelling, such as
// uppercase digits, must not get in here.
bool ValidChecksum(std::string_view checksum) {
  if (!checksum.starts_with("sha256:") || checksum.size() != 7 + 64) return false;
  return std::all_of(checksum.begin() + 7, checksum.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns null for another account's backup just as for an unknown id, so callers answer 404 to
// both and do not reveal that the id exists. The machine is not compared: any login of the account
// can reach the backup. The pointer leads into the shared state, so changes through it are kept.
StoredSetupBackup* Find(Call& call, const std::string& id) {
  auto it = call.state.setup_backups.find(id);
  if (it == call.state.setup_backups.end() || it->second.Account != call.caller.account)
    return nullptr;
  return &it->second;
}

// Builds the signed upload or download of a backup's bytes. The grant is what the storage side
// will hold a request to, and the operation is what the client is told. Both take path, length and
// expiry from the same backup, so they agree.
wire::SignedOperation Operation(Call& call, const StoredSetupBackup& b, bool upload) {
  // Under the expiry fault the URL is already one second out of date when it is handed out.
  base::Time expires = call.expire_operations ? call.now.Add(-base::kSecond)
                                              : call.now.Add(call.options.signed_url_lifetime);
  Grant grant{.kind = upload ? Grant::Kind::kSetupUpload : Grant::Kind::kSetupObject,
              .Path = "/storage/setup-backups/" + b.Backup.ID,
              .Target = b.Backup.ID,
              .ContentLength = b.Backup.ByteLength,
              .ExpiresAt = expires};
  // Only an upload has to send the content type; a download's required headers stay empty.
  if (upload) grant.RequiredHeaders = {{"Content-Type", std::string(kBundleContentType)}};
  wire::SignedOperation op{.Method = upload ? "PUT" : "GET",
                           .ExpiresAt = expires,
                           .Operation = upload ? "upload" : "download",
                           .ArtifactID = b.Backup.ID,
                           .Generation = 1,
                           .PartNumber = 1,
                           .ContentLength = b.Backup.ByteLength,
                           .ContentType = std::string(kBundleContentType),
                           .Checksum = b.Backup.Checksum,
                           .RequiredHeaders = grant.RequiredHeaders};
  // Signing comes last because it moves the grant away, and the operation above still copies its
  // required headers.
  op.URL = SignURL(call, std::move(grant));
  return op;
}

// Without a machineId the list covers the whole account; with one, only that machine's backups.
void List(Call& call) {
  std::string machine = call.req.Query("machineId");
  ListReply reply;
  for (const auto& [id, b] : call.state.setup_backups)
    if (b.Account == call.caller.account && b.Backup.State == "available" &&
        (machine.empty() || b.Backup.MachineID == machine))
      reply.Backups.push_back(b.Backup);
  // Oldest first; backups created at the same time keep the order in which the loop met them.
  std::stable_sort(reply.Backups.begin(), reply.Backups.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
  ReplyJSON(call.reply, 200, reply);
}

// Checks everything before it takes an id or stores a record, so a refused announcement leaves no
// trace in the state.
void Create(Call& call) {
  CreateRequest req;
  if (!DecodeBody(call, req)) return;
  if (!req.ConsentOriginalBytes)
    return ReplyError(call.reply, 422, "consent_required", "storing original bytes needs consent");
  // The agent is trimmed only for this test and is stored as it was sent. An empty bundle is
  // refused too, as the length must be at least 1.
  if (base::TrimSpace(req.Agent).empty() || req.ByteLength < 1 ||
      req.ByteLength > kMaxBundleBytes || !ValidChecksum(req.Checksum))
    return ReplyError(call.reply, 422, "invalid_request",
                      "agent, size or checksum is missing or out of range");

  std::string id = NextID(call.state, "sb_");
  StoredSetupBackup& b = call.state.setup_backups[id];
  b.Account = call.caller.account;
  // The machine comes from the caller's token, not from the body, so a client cannot announce a
  // backup for another machine.
  b.Backup = wire::SetupBackup{.ID = id,
                               .Agent = req.Agent,
                               .MachineID = call.caller.machine,
                               .CreatedAt = call.now,
                               .ByteLength = req.ByteLength,
                               .Checksum = req.Checksum,
                               .State = "pending"};
  // A token bound to no known machine finds no record here, and the label keeps its default.
  if (const MachineRecord* m = FindMachine(call.state, call.caller.account, call.caller.machine))
    b.Backup.MachineLabel = m->Label;
  ReplyJSON(call.reply, 201,
            wire::SetupPlan{.Backup = b.Backup, .Operation = Operation(call, b, true)});
}

// The order of the checks decides the answer: an unknown backup, then one already complete, then a
// missing upload, a wrong receipt, and last the bytes themselves. A refusal at any step leaves the
// backup pending, so the client can try again.
void Complete(Call& call) {
  CompleteRequest req;
  if (!DecodeBody(call, req)) return;
  StoredSetupBackup* b = Find(call, call.req.params[0]);
  if (b == nullptr) return ReplyError(call.reply, 404, "not_found", "no such setup backup");
  // A repeated completion gets the finished backup again, whatever receipt it carries, so a client
  // that lost the first answer can safely resend.
  if (b->Backup.State == "available") return ReplyJSON(call.reply, 200, b->Backup);
  // An empty ETag stands for no upload yet. This refusal alone is marked retryable, since a later
  // upload can cure it.
  if (b->ETag.empty())
    return ReplyError(call.reply, 409, "parts_missing", "the bundle was not uploaded", true);
  const wire::SetupBackup& want = b->Backup;
  // A bundle is always a single part, numbered 1 as in the signed operation. Size and checksum are
  // held against the announcement, the ETag against the upload.
  if (req.Parts.size() != 1 || req.Parts[0].PartNumber != 1 || req.Parts[0].ETag != b->ETag ||
      req.Parts[0].Size != want.ByteLength || req.Parts[0].Checksum != want.Checksum)
    return ReplyError(call.reply, 409, "part_mismatch", "the receipt does not match the upload");
  // The receipt can repeat the announcement correctly while other bytes arrived, so the stored
  // bytes are measured and hashed as well.
  if (static_cast<int64_t>(b->Bytes.size()) != want.ByteLength ||
      "sha256:" + Sha256Hex(b->Bytes) != want.Checksum)
    return ReplyError(call.reply, 422, "checksum_mismatch",
                      "the uploaded bytes differ from the announcement");
  b->Backup.State = "available";
  ReplyJSON(call.reply, 200, b->Backup);
}

// Answers with a signed URL rather than the bytes. A pending backup gives 409, not 404, which
// tells the owner that it exists but was not finished.
void Download(Call& call) {
  StoredSetupBackup* b = Find(call, call.req.params[0]);
  if (b == nullptr) return ReplyError(call.reply, 404, "not_found", "no such setup backup");
  if (b->Backup.State != "available")
    return ReplyError(call.reply, 409, "backup_incomplete", "the backup was never completed");
  ReplyJSON(call.reply, 200,
            wire::SetupPlan{.Backup = b->Backup, .Operation = Operation(call, *b, false)});
}

}  // namespace

// The first two routes share a path and differ by method. In the other two, the "{}" segment
// reaches the handler as params[0], the backup's id.
void AddSetupBackupRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/v1/setup-backups", endpoints::kSetupList, Auth::kBearer, List});
  routes.push_back({"POST", "/v1/setup-backups", endpoints::kSetupCreate, Auth::kBearer, Create});
  routes.push_back({"POST", "/v1/setup-backups/{}/complete", endpoints::kSetupComplete,
                    Auth::kBearer, Complete});
  routes.push_back(
      {"GET", "/v1/setup-backups/{}/download", endpoints::kSetupDownload, Auth::kBearer, Download});
}

}  // namespace strovia::fakes::internal
