#pragma once
namespace strovia::tool {}
