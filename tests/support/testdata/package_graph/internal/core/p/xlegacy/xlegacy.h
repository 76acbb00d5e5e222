#pragma once
namespace strovia::p::xlegacy {
int Read();
}  // namespace strovia::p::xlegacy
