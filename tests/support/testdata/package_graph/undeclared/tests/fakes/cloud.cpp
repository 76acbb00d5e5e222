#include "core/b/b.h"
#include "core/c/c.h"
