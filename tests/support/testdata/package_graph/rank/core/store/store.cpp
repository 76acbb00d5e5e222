#include "core/store/store.h"
namespace strovia::store {}
