#include "cli/internal/credentials/fallback_store.h"

#include <atomic>

namespace strovia::credentials::internal {

namespace {

class FallbackStore final : public Store {
 public:
  FallbackStore(std::unique_ptr<Store> primary, std::unique_ptr<Store> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  // Where the login lives: where the last load found it or the last save
  // put it. On a system without the keychain that is the file, and the
  // user is told so.
  std::string Description() const override {
    return in_secondary_.load() ? secondary_->Description() : primary_->Description();
  }

  base::Result<Credentials> Load() override {
    auto primary = primary_->Load();
    auto secondary = secondary_->Load();
    if (primary && secondary) {
      const bool newer = secondary->StoredAt.After(primary->StoredAt);
      in_secondary_ = newer;
      return newer ? secondary : primary;
    }
    if (primary) {
      in_secondary_ = false;
      return primary;
    }
    if (secondary) {
      in_secondary_ = true;
      return secondary;
    }
    // Nothing in the keychain must not hide a file that is there but broken.
    if (base::Is(primary.error(), ErrNotLoggedIn)) return secondary;
    return primary;
  }

  base::Status Save(const Credentials& credentials) override {
    auto primary = primary_->Save(credentials);
    if (primary) {
      in_secondary_ = false;
      // The file is only for when the keychain cannot hold the login; a copy
      // left from such a time would keep old tokens in the clear.
      if (auto cleared = secondary_->Clear(); !cleared) {
        return base::Fail(base::WrapMessage(
            fmt::format("credentials saved in {}, but the older copy could not be removed: {}",
                        primary_->Description(), cleared.error().message()),
            cleared.error()));
      }
      return base::Ok();
    }
    auto secondary = secondary_->Save(credentials);
    if (secondary) {
      in_secondary_ = true;
      return base::Ok();
    }
    return base::Fail(
        base::WrapMessage(fmt::format("save primary credentials: {}; save fallback credentials: {}",
                                      primary.error().message(), secondary.error().message()),
                          secondary.error()));
  }

  base::Status Clear() override {
    auto primary = primary_->Clear();
    auto secondary = secondary_->Clear();
    if (!primary) return primary;
    return secondary;
  }

 private:
  std::unique_ptr<Store> primary_;
  std::unique_ptr<Store> secondary_;
  std::atomic<bool> in_secondary_{false};
};

}  // namespace

std::unique_ptr<Store> NewFallbackStore(std::unique_ptr<Store> primary,
                                        std::unique_ptr<Store> secondary) {
  return std::make_unique<FallbackStore>(std::move(primary), std::move(secondary));
}

}  // namespace strovia::credentials::internal
