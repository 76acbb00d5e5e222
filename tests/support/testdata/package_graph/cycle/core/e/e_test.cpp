#include "core/d/d.h"
