/*
 * Parses the arguments of the three share subcommands and runs each as a row of steps that ends at
 * the first failure, with an error prefixed by the subcommand's name. Parsing is driven by a table
 * of flags whose setters write straight into the struct being filled. Preview and publish both
 * build redacted files from the local store: preview leaves them in the user's directory, while
 * publish reads the session file back and turns it into a create request. Publish and revoke
 * settle endpoint and token before any share request, and publish does so before it opens the
 * store.
 */
#include "cli/internal/cli/share_commands.h"

#include <fcntl.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/credentials/redacted_args.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/shareclient/shareclient.h"

namespace strovia::cli {

namespace {

// The usage texts are returned as errors by parseShareArgs, so they reach the user behind the
// caller's "share ... failed" prefix.
constexpr std::string_view kPreviewUsage =
    "share preview usage: strovia share preview <session-id> --out <dir> [--range start-end] "
    "[--data-dir <path>]";
constexpr std::string_view kPublishUsage =
    "share publish usage: strovia share publish <session-id> [--visibility unlisted|public] "
    "[--range start-end] "
    "[--endpoint <url>] [--token <token>] [--data-dir <path>]";
constexpr std::string_view kRevokeUsage =
    "share revoke usage: strovia share revoke <slug> [--endpoint <url>] [--token <token>] "
    "[--data-dir <path>]";
constexpr std::string_view kLoginRequired =
    "login required (run strovia login or provide --endpoint and --token)";
// Each publish builds in a directory of this prefix, made fresh for it.
constexpr std::string_view kPublishDirPrefix = "strovia-share-publish-";

// An unset variable and an empty one look the same to the caller. The name is copied because
// getenv needs a terminated string, which a string_view does not promise.
std::string EnvValue(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// One flag: its spellings and what its value does.
struct ShareFlag {
  // Compared with the whole argument, so "--out=d" matches no flag.
  std::vector<std::string_view> spellings;
  // A failure returned here ends the parse and becomes its error unchanged.
  std::function<base::Status(const std::string&)> set;
};

// The setter keeps the raw pointer, so the target must outlive the table. It overwrites, which is
// why a repeated flag ends with its last value.
std::function<base::Status(const std::string&)> Assign(std::string* target) {
  return [target](const std::string& v) {
    *target = v;
    return base::Ok();
  };
}

// The flags of one subcommand, in the order of its usage text.
std::vector<ShareFlag> FlagsOf(std::string_view subcommand, ShareArgs& a, std::string& range) {
  // The entries point into `a` and `range`; both must stay where they are while the table is in
  // use.
  std::vector<ShareFlag> flags;
  const bool preview = subcommand == "preview";
  const bool publish = subcommand == "publish";
  if (preview || publish) {
    flags.push_back({{"-out", "--out"}, Assign(&a.OutputDir)});
    flags.push_back({{"-range", "--range"}, Assign(&range)});
  }
  flags.push_back({{"-data-dir", "--data-dir"}, Assign(&a.DataDir)});
  if (publish) {
    flags.push_back({{"--visibility"}, Assign(&a.Visibility)});
    // Parsed on the spot, so a bad time fails even when "-h" follows it.
    flags.push_back({{"--expires"}, [&a](const std::string& v) -> base::Status {
                       auto t = base::ParseRFC3339(v);
                       if (!t) return base::Fail(base::NewError("--expires must be RFC3339"));
                       a.ExpiresAt = *t;
                       return base::Ok();
                     }});
  }
  if (publish || subcommand == "revoke") {
    flags.push_back({{"--endpoint"}, Assign(&a.Endpoint)});
    flags.push_back({{"--token"}, Assign(&a.Token)});
  }
  return flags;
}

// Whatever is neither preview nor publish gets the revoke text, so a further subcommand needs a
// branch of its own here.
std::string_view UsageOf(std::string_view subcommand) {
  if (subcommand == "preview") return kPreviewUsage;
  if (subcommand == "publish") return kPublishUsage;
  return kRevokeUsage;
}

// The parent directory of publish's build directory: --out when given, else
// $TMPDIR, else "/tmp".
std::string PublishParentDir(const ShareArgs& a) {
  if (!base::TrimSpace(a.OutputDir).empty()) return a.OutputDir;
  std::string tmp = EnvValue("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

// A build directory that exists only for one publish and goes with it. It is
// made by mkdtemp (mode 0700), so no other account can have planted it,
// read what is built in it, or swap a file in it.
class PublishBuildDir {
 public:
  static base::Result<PublishBuildDir> Make(const std::string& parent) {
    // mkdtemp needs an existing parent. The parent is not owned by the object and stays when the
    // build directory is removed.
    TRY(base::MkdirAll(parent, base::kPrivateDirMode));
    return PublishBuildDir(TRY(base::MkdirTemp(parent, kPublishDirPrefix)));
  }
  // The source is left with an empty path, so its destructor removes nothing. Without that, the
  // temporary moved into the Result would delete the directory still in use.
  PublishBuildDir(PublishBuildDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  // With no assignment and no copy, an object names one directory for life, and no other object
  // shares it.
  PublishBuildDir& operator=(PublishBuildDir&&) = delete;
  ~PublishBuildDir() {
    // Best effort: a leftover is private to this user and names no one else.
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit PublishBuildDir(std::string path) : path_(std::move(path)) {}
  // Empty means that this object owns no directory.
  std::string path_;
};

// The bundle that Build wrote, read without following a link.
base::Result<std::string> ReadBuiltFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a link; links higher up in the
  // path are still followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  return base::ReadAll(fd.get(), path);
}

}  // namespace

// Works in three stages: defaults, one pass that sets flags and collects the other arguments, then
// the checks on what was collected. A missing session id is therefore reported only after every
// flag has found its value.
base::Result<ShareArgs> parseShareArgs(const Args& args, std::string_view subcommand) {
  ShareArgs a;
  // The defaults go in first so that a flag simply overwrites them, even with an empty value.
  a.DataDir = clibase::defaultDataDir();
  a.Visibility = "unlisted";
  a.Endpoint = EnvValue(credentials::kCloudEndpointEnv);
  a.Token = EnvValue(credentials::kCloudTokenEnv);
  std::string range;
  const std::vector<ShareFlag> flags = FlagsOf(subcommand, a, range);

  std::vector<std::string> plain;
  // quotedArgument wants the position in args, not the text. The index means something only once
  // `plain` holds two entries.
  size_t second_plain_at = 0;  // where the second plain argument stands in args
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help")
      return base::Fail(base::NewError(std::string(UsageOf(subcommand))));
    const ShareFlag* flag = nullptr;
    // No spelling occurs twice in a table, so at most one entry matches and the loops need no
    // early exit.
    for (const ShareFlag& f : flags) {
      for (std::string_view spelling : f.spellings) {
        if (arg == spelling) flag = &f;
      }
    }
    // A misspelt flag lands here as a positional argument: in "s1 -visibility public" for publish,
    // "-visibility" becomes the second one and is refused below.
    if (flag == nullptr) {
      // Never a session id or a slug: taken as one, it would carry the token
      // into messages and to the cloud.
      if (credentials::isTokenAssignment(arg)) {
        return base::Fail(
            base::Errorf("unexpected argument {}", credentials::quotedArgument(args, i)));
      }
      // Tested before the push, so a size of 1 means that this argument is the second; later ones
      // leave the index alone.
      if (plain.size() == 1) second_plain_at = i;
      plain.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} requires a value", arg));
    // The increment steps over the value, so the loop never reads it as a flag: "--out -h" stores
    // "-h" as the directory.
    TRY(flag->set(args[++i]));
  }
  a.Visibility = std::string(base::TrimSpace(a.Visibility));

  // Revoke returns from this branch, before the session id and range checks, which do not apply to
  // it.
  if (subcommand == "revoke") {
    if (plain.empty() || base::TrimSpace(plain[0]).empty()) {
      return base::Fail(base::NewError("slug is required"));
    }
    a.Slug = std::string(base::TrimSpace(plain[0]));
    return a;  // further positional arguments are ignored
  }
  if (plain.empty() || base::TrimSpace(plain[0]).empty()) {
    return base::Fail(base::NewError("session id is required"));
  }
  if (plain.size() > 1) {
    return base::Fail(
        base::Errorf("unexpected argument {}", credentials::quotedArgument(args, second_plain_at)));
  }
  a.SessionID = std::string(base::TrimSpace(plain[0]));
  // Only preview insists on a directory; publish falls back to the temporary one in
  // PublishParentDir.
  if (subcommand == "preview" && base::TrimSpace(a.OutputDir).empty()) {
    return base::Fail(base::NewError("--out is required"));
  }
  // Parsed last, so "-h", a missing id or a surplus argument is reported ahead of a malformed
  // range.
  a.Range = TRY(sharepreview::ParseMessageRange(range));
  return a;
}

// Only a parse failure is wrapped in UsageError, which is what gives it exit status 2 instead of
// 1.
base::Status runSharePreview(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto a = parseShareArgs(args, "preview");
  if (!a) return base::Fail(clibase::UsageError(base::Wrap(a.error(), "share preview failed")));
  auto archive = lifecycle::openCLIStore(a->DataDir);
  if (!archive)
    return base::Fail(base::Wrap(archive.error(), "share preview failed: open local store"));

  const base::Context ctx = base::Context::Background();
  auto built = sharepreview::Build(
      ctx, &archive->store(),
      {.SessionID = a->SessionID, .OutputDir = a->OutputDir, .Range = a->Range});
  if (!built) {
    if (!base::Is(built.error(), sharepreview::ErrPreviewBlocked)) {
      return base::Fail(base::Wrap(built.error(), "share preview failed"));
    }
    // The blockers, one line each, below the error's own.
    std::string text = "share preview blocked: " + built.error().message();
    // The blocked error carries the PreviewResult with its blockers; if there is none, the
    // headline stands alone.
    if (const auto* result = base::As<sharepreview::PreviewResult>(built.error())) {
      for (const sharepreview::Blocker& b : result->Blockers) {
        // Trimmed only to test for blankness: a blank value prints as "-", any other as it is.
        const std::string_view seq = base::TrimSpace(b.Message);
        text += fmt::format("\n- finding={} rule={} severity={} status={} message_seq={}", b.ID,
                            b.RuleID, b.Severity, b.Status, seq.empty() ? "-" : b.Message);
      }
    }
    // The text already holds the error's message, so it is set whole while the error stays
    // attached as the cause.
    return base::Fail(base::WrapMessage(std::move(text), built.error()));
  }
  const sharepreview::Manifest& m = built->Manifest;
  out << fmt::format(
      "share preview written {} session={} messages={} chunks={} redactions={} "
      "public_link_created=false\n",
      a->OutputDir, m.SessionID, m.Messages, m.Chunks, m.RedactionFindings);
  for (const std::string& file : built->Files) out << "- " << file << "\n";
  return base::Ok();
}

base::Status runSharePublish(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto a = parseShareArgs(args, "publish");
  if (!a) return base::Fail(clibase::UsageError(base::Wrap(a.error(), "share publish failed")));
  const base::Context ctx = base::Context::Background();
  // Resolved ahead of the store, so a publish without a login fails before the archive is touched.
  // Success here can still leave a blank endpoint or token, hence the check that follows.
  auto cloud = credentials::resolveCloudCredentials(ctx, a->DataDir, a->Endpoint, a->Token);
  if (!cloud) return base::Fail(base::Wrap(cloud.error(), "share publish failed"));
  if (base::TrimSpace(cloud->Endpoint).empty() || base::TrimSpace(cloud->Token).empty()) {
    return base::Fail(base::Errorf("share publish failed: {}", kLoginRequired));
  }
  auto archive = lifecycle::openCLIStore(a->DataDir);
  if (!archive)
    return base::Fail(base::Wrap(archive.error(), "share publish failed: open local store"));

  // Must stay in scope until the session file has been read; its destructor then cleans up on each
  // return below.
  auto dir = PublishBuildDir::Make(PublishParentDir(*a));
  if (!dir)
    return base::Fail(base::Wrap(dir.error(), "share publish failed: create build directory"));
  // Builds in the fresh directory, not in OutputDir, which has only chosen the parent.
  auto built =
      sharepreview::Build(ctx, &archive->store(),
                          {.SessionID = a->SessionID, .OutputDir = dir->path(), .Range = a->Range});
  if (!built) {
    if (base::Is(built.error(), sharepreview::ErrPreviewBlocked)) {
      return base::Fail(base::Wrap(built.error(), "share publish blocked"));
    }
    return base::Fail(base::Wrap(built.error(), "share publish failed"));
  }
  // The request is filled from the file that Build wrote, not from the store, so it carries the
  // redacted text.
  auto text = ReadBuiltFile(base::filepath::Join(dir->path(), sharepreview::kSessionFileName));
  if (!text)
    return base::Fail(base::Wrap(text.error(), "share publish failed: read preview bundle"));
  sharepreview::Bundle bundle;
  if (auto st = json::Unmarshal(*text, bundle); !st) {
    return base::Fail(base::Wrap(st.error(), "share publish failed: parse preview bundle"));
  }

  const sharepreview::Manifest& m = bundle.Manifest;
  // The redaction fields are constants because a blocked build has already returned above.
  // PreviewID joins schema version and session id, so repeated publishes of a session under one
  // schema share it.
  shareclient::CreateRequest create{
      .PreviewID = fmt::format("{}:{}", m.SchemaVersion, m.SessionID),
      .SessionID = m.SessionID,
      .Title = m.Title,
      .Visibility = a->Visibility,
      .MessageRange = {.Start = m.Range.Start, .End = m.Range.End, .Applied = m.Range.Applied},
      .ExpiresAt = a->ExpiresAt,
      .RedactionSafe = true,
      .RedactionBlockers = 0,
  };
  for (const sharepreview::MessageView& v : bundle.Messages) {
    create.Messages.push_back({.ID = v.ID, .Seq = v.Seq, .Role = v.Role, .Text = v.Text});
  }
  // Uses the resolved values; those in `a` may be blank when the stored login supplied them.
  const shareclient::Client client{.Endpoint = cloud->Endpoint, .Token = cloud->Token};
  auto share = client.Create(ctx, create);
  if (!share) return base::Fail(base::Wrap(share.error(), "share publish failed"));
  // The slug comes from the cloud's answer. Trimming the endpoint keeps a configured trailing
  // slash from doubling in the link.
  out << fmt::format("published share {} session={} url={}/v1/public/shares/{}\n", share->Slug,
                     share->SessionID, TrimTrailingSlashes(cloud->Endpoint), share->Slug);
  return base::Ok();
}

// Never opens the archive: the data directory serves only to resolve the credentials.
base::Status runShareRevoke(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto a = parseShareArgs(args, "revoke");
  if (!a) return base::Fail(clibase::UsageError(base::Wrap(a.error(), "share revoke failed")));
  const base::Context ctx = base::Context::Background();
  auto cloud = credentials::resolveCloudCredentials(ctx, a->DataDir, a->Endpoint, a->Token);
  if (!cloud) return base::Fail(base::Wrap(cloud.error(), "share revoke failed"));
  if (base::TrimSpace(cloud->Endpoint).empty() || base::TrimSpace(cloud->Token).empty()) {
    return base::Fail(base::Errorf("share revoke failed: {}", kLoginRequired));
  }
  const shareclient::Client client{.Endpoint = cloud->Endpoint, .Token = cloud->Token};
  auto share = client.Revoke(ctx, a->Slug);
  if (!share) return base::Fail(base::Wrap(share.error(), "share revoke failed"));
  out << fmt::format("revoked share {} session={}\n", share->Slug, share->SessionID);
  return base::Ok();
}

}  // namespace strovia::cli
