#include "core/c/c.h"
