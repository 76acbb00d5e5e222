// The artifact control plane: initiate an upload plan, resume it, complete
// it with the part receipts, report the artifact's status, cancel it.
//
// An artifact goes "planned" (no part yet), "uploading" (some parts),
// "uploaded" (every part, not completed), then on a completion that checks
// out Options::complete_state ("verified" by default), or "quarantined" with
// the error "checksum_mismatch" when the joined parts differ from what the
// manifest announced. Tests put it into any other state with
// CloudStandin::SetArtifactState. The parts go through signed URLs
// (storage.cpp); the control plane only hands them out and checks receipts.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/text.h"
#include "tests/fakes/service.h"

namespace strovia::fakes::internal {

namespace {

constexpr std::string_view kPartContentType = "application/octet-stream";

struct InitiateRequest {
  wire::ArtifactManifest Manifest{};
};
constexpr auto JsonFields(const InitiateRequest*) {
  return std::tuple{json::Field{"manifest", &InitiateRequest::Manifest}};
}

// An empty list is allowed and asks for every part the cloud does not hold yet.
struct ResumeRequest {
  std::vector<int> MissingPartNumbers{};
};
constexpr auto JsonFields(const ResumeRequest*) {
  return std::tuple{json::Field{"missingPartNumbers", &ResumeRequest::MissingPartNumbers}};
}

// A receipt as the client completes with it: its member names are its keys.
struct CompletionReceipt {
  int PartNumber = 0;
  std::string ETag{};
  int64_t ByteLength = 0;
  wire::Checksum Checksum{};
};
constexpr auto JsonFields(const CompletionReceipt*) {
  using R = CompletionReceipt;
  return std::tuple{json::Field{"PartNumber", &R::PartNumber}, json::Field{"ETag", &R::ETag},
                    json::Field{"ByteLength", &R::ByteLength},
                    json::Field{"Checksum", &R::Checksum}};
}

struct CompleteRequest {
  std::vector<CompletionReceipt> Parts{};
};
constexpr auto JsonFields(const CompleteRequest*) {
  return std::tuple{json::Field{"parts", &CompleteRequest::Parts}};
}

// States are compared in this form, so " Verified" counts as "verified"; the envelope in a reply
// carries the state just as it was stored.
std::string Word(std::string_view state) { return base::ToLower(base::TrimSpace(state)); }

// Takes off one pair of quotes, so an ETag compares equal with and without them. The size check
// keeps a lone quote from counting as both ends of a pair.
std::string Unquoted(std::string_view etag) {
  etag = base::TrimSpace(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// A length of 0 passes. Hex digits of either case pass too, which is why later comparisons lower
// the checksum first.
bool ValidManifest(const wire::ArtifactManifest& m) {
  const wire::Identity& id = m.Identity;
  if (base::TrimSpace(id.MachineID).empty() || base::TrimSpace(id.SourceType).empty() ||
      base::TrimSpace(id.SourceID).empty() || m.ByteLength < 0)
    return false;
  if (base::ToLower(m.Checksum.Algorithm) != "sha256" || m.Checksum.Value.size() != 64)
    return false;
  return std::all_of(m.Checksum.Value.begin(), m.Checksum.Value.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// `n` counts from 1 and must not exceed PartCount. For 2500 bytes in parts of 1000, part 3 gets
// min(1000, 2500 - 2000) = 500. A PartSize of 0 marks an artifact that goes up whole.
int64_t PartLength(const StoredArtifact& a, int n) {
  if (a.PartSize == 0) return a.Manifest.ByteLength;
  return std::min(a.PartSize, a.Manifest.ByteLength - static_cast<int64_t>(n - 1) * a.PartSize);
}

// An artifact of another account looks the same as one that does not exist, so the handlers answer
// 404 for both.
StoredArtifact* Find(Call& call, const std::string& id) {
  auto it = call.state.artifacts.find(id);
  if (it == call.state.artifacts.end() || it->second.Account != call.caller.account) return nullptr;
  return &it->second;
}

wire::ArtifactEnvelope Envelope(const StoredArtifact& a) {
  return wire::ArtifactEnvelope{.ArtifactID = a.ID,
                                .Manifest = a.Manifest,
                                .State = a.State,
                                .CreatedAt = a.CreatedAt,
                                .UpdatedAt = a.UpdatedAt,
                                .VerifiedAt = a.VerifiedAt,
                                .SearchableAt = a.SearchableAt};
}

void Acknowledged(const StoredArtifact& a, std::vector<int>& numbers,
                  std::vector<wire::PartReceipt>& receipts) {
  for (const auto& [n, part] : a.Parts) {
    numbers.push_back(n);
    receipts.push_back(
        wire::PartReceipt{.PartNumber = n,
                          .ETag = Unquoted(part.ETag),
                          .ByteLength = static_cast<int64_t>(part.Bytes.size()),
                          .Checksum = {.Algorithm = "sha256", .Value = part.Sha256}});
  }
}

wire::ArtifactStatus StatusOf(const StoredArtifact& a) {
  wire::ArtifactStatus s{.Artifact = Envelope(a), .Error = a.Error};
  Acknowledged(a, s.AcknowledgedPartNumbers, s.AcknowledgedPartReceipts);
  std::string word = Word(a.State);
  if (word == "processing" || word == "searchable")
    s.Processing = wire::Processing{.Status = word, .LexicalReady = word == "searchable"};
  return s;
}

// A plan that hands out fresh signed operations for the parts in `wanted`
// that the cloud does not hold yet; while the artifact no longer takes
// bytes, none.
wire::UploadPlan PlanFor(Call& call, StoredArtifact& a, const std::vector<int>& wanted) {
  // The plan, its grants and its operations share this one time. With expire_operations set it
  // lies one second in the past, so the operations are expired when handed out.
  base::Time expires = call.expire_operations ? call.now.Add(-base::kSecond)
                                              : call.now.Add(call.options.signed_url_lifetime);
  wire::UploadPlan plan{.Artifact = Envelope(a),
                        .UploadMode = a.PartSize == 0 ? "single" : "multipart",
                        .ExpiresAt = expires,
                        .PartSize = a.PartSize};
  Acknowledged(a, plan.AcknowledgedPartNumbers, plan.AcknowledgedPartReceipts);
  std::string word = Word(a.State);
  if (word != "planned" && word != "uploading") return plan;
  for (int n : wanted) {
    if (a.Parts.contains(n)) continue;
    Grant grant{.kind = Grant::Kind::kArtifactPart,
                .Path = "/storage/artifacts/" + a.ID + "/parts/" + std::to_string(n),
                .Target = a.ID,
                .Part = n,
                .ContentLength = PartLength(a, n),
                .ExpiresAt = expires,
                .RequiredHeaders = {{"Content-Type", std::string(kPartContentType)}}};
    wire::UploadOperation op{.Operation = "upload_part",
                             .PartNumber = n,
                             .ExpiresAt = expires,
                             .RequiredHeaders = grant.RequiredHeaders,
                             .ContentLength = grant.ContentLength,
                             .ContentType = std::string(kPartContentType)};
    // The manifest's checksum covers the whole object, so it holds for a part only when there is
    // just one.
    if (a.PartCount == 1) op.Checksum = a.Manifest.Checksum;
    // The grant is moved away here, so the operation has to copy its headers and length before
    // this line.
    op.URL = SignURL(call, std::move(grant));
    plan.Operations.push_back(std::move(op));
  }
  return plan;
}

std::vector<int> AllParts(const StoredArtifact& a) {
  std::vector<int> all;
  for (int n = 1; n <= a.PartCount; ++n) all.push_back(n);
  return all;
}

void Initiate(Call& call) {
  InitiateRequest req;
  if (!DecodeBody(call, req)) return;
  wire::ArtifactManifest& m = req.Manifest;
  if (!ValidManifest(m))
    return ReplyError(call.reply, 422, "manifest_invalid",
                      "the manifest lacks its identity, size or checksum");
  std::string machine(base::TrimSpace(m.Identity.MachineID));
  const MachineRecord* known = FindMachine(call.state, call.caller.account, machine);
  // A machine the account does not know yet may pass; only a revoked one is refused. A token bound
  // to a machine can back up for that machine alone, while one without a machine can name any that
  // is not revoked.
  if ((known && known->revoked()) ||
      (!call.caller.machine.empty() && call.caller.machine != machine))
    return ReplyError(call.reply, 403, "machine_forbidden",
                      "this machine may not back up artifacts");

  // Marshalled from the decoded manifest, so a repeat that differs only in spacing or key order
  // still compares equal. It has to happen before `m` is moved into the artifact.
  std::string manifest_json = json::Marshal(m).value_or("");
  std::string key(base::TrimSpace(call.req.Header("Idempotency-Key")));
  if (!key.empty()) {
    for (auto& [id, a] : call.state.artifacts) {
      if (a.Account != call.caller.account || a.IdempotencyKey != key) continue;
      if (a.ManifestJSON != manifest_json)
        return ReplyError(call.reply, 409, "idempotency_conflict",
                          "this key was used for another manifest");
      // A repeat gets the same artifact with new URLs for the parts still missing, or with none
      // once it has stopped taking bytes.
      return ReplyJSON(call.reply, 200, PlanFor(call, a, AllParts(a)));
    }
  }

  std::string id = NextID(call.state, "art_");
  StoredArtifact& a = call.state.artifacts[id];
  a.ID = id;
  a.Account = call.caller.account;
  a.IdempotencyKey = key;
  a.ManifestJSON = std::move(manifest_json);
  a.Manifest = std::move(m);
  a.CreatedAt = a.UpdatedAt = call.now;
  // Rounded up: 2500 bytes at 1000 give 3499 / 1000 = 3 parts. Exactly 1000 bytes are not above
  // the limit, so they stay a single upload with PartSize 0.
  if (a.Manifest.ByteLength > call.options.part_size) {
    a.PartSize = call.options.part_size;
    a.PartCount = static_cast<int>((a.Manifest.ByteLength + a.PartSize - 1) / a.PartSize);
  }
  ReplyJSON(call.reply, 200, PlanFor(call, a, AllParts(a)));
}

void Resume(Call& call) {
  ResumeRequest req;
  if (!DecodeBody(call, req)) return;
  StoredArtifact* a = Find(call, call.req.params[0]);
  if (a == nullptr) return ReplyError(call.reply, 404, "not_found", "no such artifact");
  std::vector<int> wanted;
  for (int n : req.MissingPartNumbers)
    if (n >= 1 && n <= a->PartCount && !a->Parts.contains(n)) wanted.push_back(n);
  // Numbers that are out of range or already held were dropped above. If none is left, the request
  // falls back to all parts, of which PlanFor skips the held ones; asking only for a held part 1
  // thus yields every missing part.
  ReplyJSON(call.reply, 200, PlanFor(call, *a, wanted.empty() ? AllParts(*a) : wanted));
}

// Nothing in the artifact changes until every part and its receipt have passed, so a refused
// completion can be repeated.
void Complete(Call& call) {
  CompleteRequest req;
  if (!DecodeBody(call, req)) return;
  StoredArtifact* a = Find(call, call.req.params[0]);
  if (a == nullptr) return ReplyError(call.reply, 404, "not_found", "no such artifact");
  // Once a completion has been accepted, a repeat gets the artifact's current status, whatever
  // receipts it brings.
  if (a->Completed) return ReplyJSON(call.reply, 200, StatusOf(*a));
  std::string word = Word(a->State);
  if (word == "cancelled" || word == "expired" || word == "failed")
    return ReplyError(call.reply, 409, word, "the artifact no longer takes a completion");

  std::string object;
  for (int n = 1; n <= a->PartCount; ++n) {
    // A missing part is reported before any look at its receipt, and as retryable, since the part
    // may still arrive.
    auto part = a->Parts.find(n);
    if (part == a->Parts.end())
      return ReplyError(call.reply, 409, "parts_missing", "not every part was uploaded", true);
    // Receipts are found by number, so their order is free and extra ones are ignored; among
    // duplicates the first counts.
    auto receipt = std::find_if(req.Parts.begin(), req.Parts.end(),
                                [n](const CompletionReceipt& r) { return r.PartNumber == n; });
    bool matches = receipt != req.Parts.end() &&
                   Unquoted(receipt->ETag) == Unquoted(part->second.ETag) &&
                   receipt->ByteLength == static_cast<int64_t>(part->second.Bytes.size()) &&
                   (receipt->Checksum.Value.empty() ||
                    base::ToLower(receipt->Checksum.Value) == part->second.Sha256);
    if (!matches)
      return ReplyError(call.reply, 409, "part_mismatch", "a receipt does not match its part");
    object += part->second.Bytes;
  }

  // Set before the object is checked, so a quarantine closes the artifact as a success does: later
  // completions are not checked again.
  a->Completed = true;
  a->UpdatedAt = call.now;
  // The receipts only show that client and storage agree on each part. Whether the joined bytes
  // are those the manifest announced is settled here.
  if (static_cast<int64_t>(object.size()) != a->Manifest.ByteLength ||
      Sha256Hex(object) != base::ToLower(a->Manifest.Checksum.Value)) {
    a->State = "quarantined";
    a->Error = wire::SafeError{.Code = "checksum_mismatch",
                               .Stage = "verification",
                               .ArtifactID = a->ID,
                               .Generation = a->Manifest.Generation};
    return ReplyJSON(call.reply, 200, StatusOf(*a));
  }
  a->Object = std::move(object);
  a->State = call.options.complete_state;
  std::string done = Word(a->State);
  // A complete_state such as "verifying" sets no verification time, and Restorable refuses the
  // artifact while it stays in that state.
  if (done == "verified" || done == "processing" || done == "searchable") a->VerifiedAt = call.now;
  if (done == "searchable") a->SearchableAt = call.now;
  ReplyJSON(call.reply, 200, StatusOf(*a));
}

void Status(Call& call) {
  StoredArtifact* a = Find(call, call.req.params[0]);
  if (a == nullptr) return ReplyError(call.reply, 404, "not_found", "no such artifact");
  ReplyJSON(call.reply, 200, StatusOf(*a));
}

void Cancel(Call& call) {
  StoredArtifact* a = Find(call, call.req.params[0]);
  if (a == nullptr) return ReplyError(call.reply, 404, "not_found", "no such artifact");
  std::string word = Word(a->State);
  // A completed artifact in "verifying" is not settled, so it can still be cancelled. Repeating a
  // cancel leaves UpdatedAt alone, and the reply is a success in either case.
  bool settled = Restorable(*a) || word == "failed" || word == "expired" || word == "quarantined";
  if (!settled && word != "cancelled") {
    a->State = "cancelled";
    a->UpdatedAt = call.now;
  }
  ReplyJSON(call.reply, 200, StatusOf(*a));
}

}  // namespace

// The quarantined case covers an artifact that has a verification time and was put aside all the
// same; one that failed its checksum on completion has none. Cancel uses this test too, so
// widening it also narrows what can be cancelled.
bool Restorable(const StoredArtifact& a) {
  std::string word = Word(a.State);
  if (!a.Completed || a.Object.size() != static_cast<size_t>(a.Manifest.ByteLength)) return false;
  return word == "verified" || word == "processing" || word == "searchable" ||
         (word == "quarantined" && a.VerifiedAt.has_value());
}

// The {} in a path is what the handlers read as params[0], so a handler that looks up an artifact
// needs a path with one. Every route here demands a bearer token, and the handlers count on
// call.caller naming the account.
void AddArtifactRoutes(std::vector<Route>& routes) {
  routes.push_back(
      {"POST", "/v1/sync/artifacts", endpoints::kArtifactsInitiate, Auth::kBearer, Initiate});
  routes.push_back(
      {"POST", "/v1/sync/artifacts/{}/resume", endpoints::kArtifactsResume, Auth::kBearer, Resume});
  routes.push_back({"POST", "/v1/sync/artifacts/{}/complete", endpoints::kArtifactsComplete,
                    Auth::kBearer, Complete});
  routes.push_back(
      {"GET", "/v1/sync/artifacts/{}", endpoints::kArtifactsStatus, Auth::kBearer, Status});
  routes.push_back(
      {"POST", "/v1/sync/artifacts/{}/cancel", endpoints::kArtifactsCancel, Auth::kBearer, Cancel});
}

}  // namespace strovia::fakes::internal
