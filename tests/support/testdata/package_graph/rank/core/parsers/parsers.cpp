#include "core/base/error.h"
#include "core/store/store.h"
namespace strovia::parsers {}
