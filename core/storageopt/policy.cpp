/*
 * Moves the policy between its JSON file and memory. Loading decodes the text, runs ValidatePolicy
 * and then looks at updatedAt as it was written, because the decoded time cannot show how UTC was
 * spelled. Changing goes from ConfigurePolicy to SavePolicy, which fills gaps on a copy and
 * validates it before touching the disk. Both directions pass the same validation, so a rule added
 * there also applies to files already stored.
 */
#include "core/storageopt/policy.h"

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::storageopt {
namespace {

// The stored updatedAt as written, to tell "Z" from a numeric offset: the
// time type keeps the offset's size, and "+00:00" has the size of "Z".
struct StoredUpdatedAt {
  json::RawJSON UpdatedAt;
};
constexpr auto JsonFields(const StoredUpdatedAt*) {
  return std::tuple{json::Field{"updatedAt", &StoredUpdatedAt::UpdatedAt}};
}

// Decodes the text a second time, keeping updatedAt raw, and judges the last character inside the
// quotes: "2026-01-02T10:00:00+00:00" ends in 0 and gives true, "2026-01-02T10:00:00Z" gives
// false. A value that is not a quoted string also gives false.
bool WrittenWithNumericOffset(std::string_view json_text) {
  StoredUpdatedAt stored;
  if (!json::Unmarshal(json_text, stored)) return false;
  std::string_view raw = base::TrimSpace(stored.UpdatedAt.text);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  raw = raw.substr(1, raw.size() - 2);
  return !raw.empty() && raw.back() != 'Z' && raw.back() != 'z';
}

// Shared by the check on the decoded offset and the one on the raw text, so both report the same
// rule.
const base::Error& ErrNotUTC() {
  static const base::Error err = base::NewError("updated time must use UTC");
  return err;
}

// WriteFileAtomic reports one error for the whole write. It marks the
// failures that come once the temporary file is complete (the rename, the
// directory flush): those are the commit, whatever the temporary is called.
base::Error WriteError(const base::Error& err) {
  if (base::IsAtomicCommitFailure(err))
    return base::Wrap(err, "commit storage optimization policy");
  return base::Wrap(err, "write storage optimization policy");
}

}  // namespace

Policy DefaultPolicy() {
  Policy p;
  p.Version = kPolicyVersion;
  p.KeepDays = kDefaultKeepDays;
  return p;
}

std::string PolicyPath(std::string_view data_dir) {
  return base::filepath::Join(data_dir, kPolicyFileName);
}

base::Status ValidatePolicy(const Policy& policy) {
  if (policy.Version != kPolicyVersion) {
    return base::Fail(base::Errorf("unsupported version {}", policy.Version));
  }
  if (policy.KeepDays < kMinKeepDays || policy.KeepDays > kMaxKeepDays) {
    return base::Fail(
        base::Errorf("keep days must be between {} and {}", kMinKeepDays, kMaxKeepDays));
  }
  // Catches +02:00, but +00:00 has offset 0 and passes, which is why LoadPolicy checks the text
  // too.
  if (!policy.UpdatedAt.IsZero() && policy.UpdatedAt.Offset() != 0) {
    return base::Fail(ErrNotUTC());
  }
  return base::Ok();
}

base::Result<Policy> LoadPolicy(std::string_view data_dir) {
  const std::string path = PolicyPath(data_dir);
  auto text = base::ReadFile(path);
  if (!text) {
    // Other read failures must not fall back to the default, or an unreadable policy would pass
    // for a disabled one.
    if (base::Is(text.error(), base::ErrNotExist)) return DefaultPolicy();
    return base::Fail(base::Wrap(text.error(), "read storage optimization policy"));
  }
  Policy policy;
  if (auto st = json::Unmarshal(*text, policy); !st) {
    return base::Fail(base::Wrap(st.error(), "parse storage optimization policy"));
  }
  auto valid = ValidatePolicy(policy);
  // Runs only after the other rules pass, so an earlier validation error is kept.
  if (valid && !policy.UpdatedAt.IsZero() && WrittenWithNumericOffset(*text)) {
    valid = base::Fail(ErrNotUTC());
  }
  if (!valid) {
    return base::Fail(
        base::Wrapf(valid.error(), "invalid storage optimization policy at {}", path));
  }
  return policy;
}

base::Result<Policy> ConfigurePolicy(std::string_view data_dir, const Policy& current, bool enabled,
                                     int64_t keep_days, base::Time now) {
  if (now.IsZero()) now = base::Now();
  now = now.UTC();
  Policy next;
  next.Version = kPolicyVersion;
  next.Enabled = enabled;
  // Only 0 selects the default; -1 is carried on and fails ValidatePolicy.
  next.KeepDays = keep_days == 0 ? kDefaultKeepDays : keep_days;
  next.UpdatedAt = now;
  // The one value taken from current; DisabledAt starts out zero in next, so enabling needs no
  // step to clear it.
  next.EnabledAt = current.EnabledAt;
  if (enabled) {
    if (next.EnabledAt.IsZero()) next.EnabledAt = now;
  } else {
    next.DisabledAt = now;
  }
  TRY(ValidatePolicy(next));
  TRY(SavePolicy(data_dir, next));
  return next;
}

base::Status SavePolicy(std::string_view data_dir, const Policy& policy, const base::Clock& clock) {
  Policy out = policy;
  if (out.Version == 0) out.Version = kPolicyVersion;
  if (out.KeepDays == 0) out.KeepDays = kDefaultKeepDays;
  if (out.UpdatedAt.IsZero()) out.UpdatedAt = clock.Now().UTC();
  TRY(ValidatePolicy(out));
  // ValidatePolicy lets offsets through in these two times, so they are converted here; a set
  // updatedAt with an offset has already failed.
  out.EnabledAt = out.EnabledAt.UTC();
  out.DisabledAt = out.DisabledAt.UTC();

  if (auto st = base::MkdirAll(data_dir, base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create storage optimization data directory"));
  }
  auto text = json::MarshalIndent(out);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode storage optimization policy"));
  text->push_back('\n');

  const std::string path = PolicyPath(data_dir);
  if (auto st = base::WriteFileAtomic(path, *text); !st) {
    return base::Fail(WriteError(st.error()));
  }
  return base::Ok();
}

}  // namespace strovia::storageopt
