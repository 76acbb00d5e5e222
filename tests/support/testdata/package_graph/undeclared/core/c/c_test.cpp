#include "core/c/c.h"
#include "core/d/d.h"
#include "core/e/e.h"
