#pragma once
namespace strovia::fakes {}
