#pragma once
namespace strovia::base {
struct Error {};
}  // namespace strovia::base
