#include "core/base/error.h"
namespace strovia::orphan {}
