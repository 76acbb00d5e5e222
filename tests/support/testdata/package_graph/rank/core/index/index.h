#pragma once
namespace strovia::index {}
