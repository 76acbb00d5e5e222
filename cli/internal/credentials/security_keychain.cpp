/*
 * Implements a keychain by running the macOS security tool through an injected runner, so tests
 * can replace the process. Lookups and deletions pass their words as arguments, while a save
 * composes one line for the tool's interactive mode and therefore checks names and length before
 * starting it. A save then goes through the lookup path to confirm what was kept. Failed runs are
 * turned into errors by one shared helper, which also marks missing items.
 */
#include "cli/internal/credentials/security_keychain.h"

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/process.h"
#include "core/base/text.h"

namespace strovia::credentials {

namespace {

// The tool's interactive mode reads each line with fgets into this buffer;
// a longer line would be cut and its remainder run as another command.
constexpr size_t kToolLineBuffer = 4096;
constexpr int kItemNotFoundStatus = 44;

// A name passed as one word of an interactive command line.
bool safeWord(std::string_view word) {
  if (word.empty()) return false;
  // Read as unsigned, UTF-8 bytes above 0x7f pass; as signed char they would be negative and fail
  // the 0x20 test. That test covers blanks and newlines, and a newline would end the command and
  // start another.
  for (unsigned char c : word) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

bool notFound(const KeychainToolRun& run) {
  if (run.status) return false;
  // The code is taken from the typed error, not its text, so a plain error reading "exit status
  // 44" does not count as a missing item.
  const base::ExitStatus* exit = base::As<base::ExitStatus>(run.status.error());
  if (exit != nullptr && exit->code == kItemNotFoundStatus) return true;
  return base::Contains(base::ToLower(run.err + " " + run.out), "could not be found");
}

// The tool's failure ("exit status 36"), carrying what it printed.
base::Error toolFailure(const KeychainToolRun& run) {
  // The message stays the tool's exit in both cases; only the wrapped cause changes, so callers
  // can tell a missing item from other failures.
  const base::Error& cause = notFound(run) ? ErrKeychainItemNotFound : run.status.error();
  return base::WithPayload(run.status.error().message(),
                           KeychainToolOutput{.text = run.out + run.err}, cause);
}

class SecurityToolKeychain final : public Keychain {
 public:
  explicit SecurityToolKeychain(KeychainToolRunner run) : run_(std::move(run)) {}

  base::Result<std::string> FindGenericPassword(std::string_view service,
                                                std::string_view account) override {
    KeychainToolRun run = run_(
        kSecurityTool,
        {"find-generic-password", "-s", std::string(service), "-a", std::string(account), "-w"},
        "");
    if (!run.status) return base::Fail(toolFailure(run));
    const std::string_view printed = base::TrimSpace(run.out);
    // A stored login is JSON and starts with "{"; the tool prints a secret
    // holding bytes it cannot show (UTF-8 in a display name) as hex.
    if (base::IsHex(printed) && printed.size() % 2 == 0) {
      // For example, "7b7d" comes back as "{}". If decoding fails, the printed text is returned as
      // it is.
      if (auto decoded = base::HexDecode(printed)) return *decoded;
    }
    return std::string(printed);
  }

  base::Status SaveGenericPassword(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
    if (!safeWord(service) || !safeWord(account)) {
      return base::Fail(base::WithPayload(
          fmt::format("keychain item name {} cannot be passed to {} safely",
                      base::Quote(safeWord(service) ? account : service), kSecurityTool),
          KeychainToolOutput{}));
    }
    // -U updates an existing item instead of failing on a duplicate. Hex keeps quotes, blanks and
    // newlines in the secret from being read as part of the command.
    const std::string line = fmt::format("add-generic-password -U -s {} -a {} -X {}\n", service,
                                         account, base::HexEncode(secret));
    // fgets keeps one byte for the terminator, so 4095 bytes fit, newline included. With service
    // "strovia-cloud" and account "ada" the fixed part takes 52 bytes, which leaves room for a
    // secret of 2021 bytes, since each byte becomes two hex digits.
    if (line.size() > kToolLineBuffer - 1) {
      return base::Fail(base::WithPayload(
          fmt::format("secret of {} bytes is too large for {}", secret.size(), kSecurityTool),
          KeychainToolOutput{}));
    }
    KeychainToolRun run = run_(kSecurityTool, {"-i"}, line);
    if (!run.status) return base::Fail(toolFailure(run));
    // The interactive mode's exit status alone does not prove that the item was stored, so the
    // save counts only if the same secret can be read back.
    auto stored = FindGenericPassword(service, account);
    if (!stored || *stored != secret) {
      return base::Fail(base::WithPayload("the keychain did not keep the item",
                                          KeychainToolOutput{.text = run.out + run.err}));
    }
    return base::Ok();
  }

  base::Status DeleteGenericPassword(std::string_view service, std::string_view account) override {
    KeychainToolRun run = run_(
        kSecurityTool,
        {"delete-generic-password", "-s", std::string(service), "-a", std::string(account)}, "");
    if (!run.status) return base::Fail(toolFailure(run));
    return base::Ok();
  }

 private:
  KeychainToolRunner run_;
};

}  // namespace

KeychainToolRunner SystemKeychainToolRunner() {
  return
      [](std::string_view program, const std::vector<std::string>& args, std::string_view input) {
        base::SeparateOutput r = base::RunWithInput(program, args, input);
        return KeychainToolRun{std::move(r.out), std::move(r.err), std::move(r.status)};
      };
}

std::shared_ptr<Keychain> NewSecurityToolKeychain(KeychainToolRunner run) {
  return std::make_shared<SecurityToolKeychain>(std::move(run));
}

}  // namespace strovia::credentials
