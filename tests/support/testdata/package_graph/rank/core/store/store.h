#pragma once
#include "core/base/error.h"
#include "core/index/index.h"
namespace strovia::store {}
