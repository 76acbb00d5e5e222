#pragma once
namespace strovia::p::x {
int Read();
}  // namespace strovia::p::x
namespace strovia::p::x::internal {
int Decode();
}  // namespace strovia::p::x::internal
