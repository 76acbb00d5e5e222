#include "core/base/error.h"
namespace strovia::base {}
