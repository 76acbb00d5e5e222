/*
 * Creates, reads and rewrites the file that holds a machine's identity. LoadOrCreate returns the
 * stored identity, or makes one with New and publishes it so that processes starting together
 * agree on a single id. Load and Save both run Validate, so an incomplete identity is neither
 * returned nor written by them. Host name, clock and random source come in through System, which
 * lets a caller fix them, as a test would.
 */
#include "core/machine/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::machine {

namespace {

std::string SystemHostname() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the text stays
  // terminated even if a long name is cut without a terminator.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

base::Result<std::string> Encode(const Identity& identity) {
  auto text = json::MarshalIndent(identity);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode machine identity"));
  text->push_back('\n');
  return std::move(*text);
}

// Publishes the identity only if no file exists yet: the full text goes to a
// private temporary name first and is then hard-linked into place, which
// fails when another process got there first. Readers never see a partly
// written file. Returns false when the file already existed.
base::Result<bool> CreateExclusive(const std::string& path, const std::string& text) {
  static std::atomic<uint64_t> counter{0};
  // Process id plus counter keeps the name distinct across processes and threads. It sits beside
  // the target because a hard link cannot cross file systems.
  const std::string tmp =
      fmt::format("{}.{}-{}.tmp", path, static_cast<long>(::getpid()), counter.fetch_add(1));
  if (auto st = base::WriteFile(tmp, text, base::kPrivateFileMode); !st) {
    (void)base::Remove(tmp);  // best effort: the write error is what matters
    return base::Fail(base::Wrap(st.error(), "write machine identity"));
  }
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, as the Remove below may overwrite errno.
  const int err = errno;
  (void)base::Remove(tmp);  // the linked name keeps the content alive
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return base::Fail(base::Wrap(base::ErrnoError("link", path, err), "write machine identity"));
}

}  // namespace

const System& DefaultSystem() {
  static const System sys{
      .Hostname = SystemHostname,
      .Clock = &base::SystemClock(),
      .Random = [](void* buffer, size_t size) { return base::SecureRandom(buffer, size); },
  };
  return sys;
}

// Hostname is not checked and may be empty: New stores it that way when the system gives no name.
base::Status Identity::Validate() const {
  if (base::TrimSpace(ID).empty()) return base::Fail(base::NewError("machine id is required"));
  if (base::TrimSpace(Label).empty()) {
    return base::Fail(base::NewError("machine label is required"));
  }
  if (Label.size() > kMaxLabelBytes) {
    return base::Fail(base::Errorf("machine label must be {} characters or fewer", kMaxLabelBytes));
  }
  if (CreatedAt.IsZero()) return base::Fail(base::NewError("machine created_at is required"));
  return base::Ok();
}

std::string Path(std::string_view data_dir) { return base::filepath::Join(data_dir, kFileName); }

base::Result<std::string> randomID(const System& sys) {
  std::array<uint8_t, 16> b{};
  if (auto st = sys.Random(b.data(), b.size()); !st) {
    return base::Fail(base::Wrap(st.error(), "generate machine id"));
  }
  // Sets the version 4 and variant bits of a random UUID, which leaves 122 random bits. With every
  // byte 0x11, b[6] becomes 0x41 and b[8] becomes 0x91, so the id reads
  // machine_11111111-1111-4111-9111-111111111111.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("machine_{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4),
                     hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

base::Result<Identity> New(const System& sys) {
  Identity identity;
  identity.ID = TRY(randomID(sys));
  // A System may come without a Hostname function. A missing or blank name gives the default label
  // and an empty Hostname.
  const std::string host(base::TrimSpace(sys.Hostname ? sys.Hostname() : std::string()));
  identity.Label = host.empty() ? std::string(kDefaultLabel) : host;
  identity.Hostname = host;
  identity.CreatedAt = sys.Clock->Now().UTC();
  return identity;
}

base::Result<Identity> Load(std::string_view path) {
  const std::string text = TRY(base::ReadFile(path));
  Identity identity;
  if (auto st = json::Unmarshal(text, identity); !st) {
    return base::Fail(base::Wrap(st.error(), "parse machine identity"));
  }
  TRY(identity.Validate());
  return identity;
}

base::Status Save(std::string_view path, const Identity& identity) {
  TRY(identity.Validate());
  if (auto st = base::MkdirAll(base::filepath::Dir(path), base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create machine identity dir"));
  }
  const std::string text = TRY(Encode(identity));
  if (auto st = base::WriteFile(path, text, base::kPrivateFileMode); !st) {
    return base::Fail(base::Wrap(st.error(), "write machine identity"));
  }
  return base::Ok();
}

base::Result<Identity> LoadOrCreate(std::string_view data_dir, const System& sys) {
  const std::string path = Path(data_dir);
  auto loaded = Load(path);
  // Only a missing file leads on to a new identity. A damaged or unreadable one is returned as an
  // error, so this function does not put a fresh id in its place.
  if (loaded || !base::Is(loaded.error(), base::ErrNotExist)) return loaded;

  Identity identity = TRY(New(sys));
  // Checked before the directory is made, so an invalid identity leaves nothing on disk.
  TRY(identity.Validate());
  if (auto st = base::MkdirAll(base::filepath::Dir(path), base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create machine identity dir"));
  }
  const std::string text = TRY(Encode(identity));
  if (TRY(CreateExclusive(path, text))) return identity;
  // Another process created the identity first: use the one it wrote.
  return Load(path);
}

base::Result<Identity> Rename(std::string_view data_dir, std::string_view label,
                              const System& sys) {
  Identity identity = TRY(LoadOrCreate(data_dir, sys));
  identity.Label = std::string(base::TrimSpace(label));
  // Trimming can leave the label empty, which fails here before the new label reaches the file.
  TRY(identity.Validate());
  TRY(Save(Path(data_dir), identity));
  return identity;
}

}  // namespace strovia::machine
