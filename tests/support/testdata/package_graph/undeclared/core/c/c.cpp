#include "core/c/c.h"
#include "core/base/error.h"
