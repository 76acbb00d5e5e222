// Compiled, never linked, by the result-use checks in ../CMakeLists.txt: one
// use of a returned Result or Status per check, chosen with -D. The checks
// that drop a result must fail to compile; the others must compile.
#include <functional>

#include "core/base/error.h"

namespace strovia::base {

Status Save();
Result<int> Count();

class Store {
 public:
  Status Close();
};

void Use(Store& store) {
#if defined(DROP_STATUS)
  Save();
#elif defined(DROP_RESULT)
  Count();
#elif defined(DROP_MEMBER_STATUS)
  store.Close();
#elif defined(DROP_CALLBACK_STATUS)
  std::function<Status()> callback = Save;
  callback();
#elif defined(DROP_LAMBDA_STATUS)
  [] () -> Status { return Ok(); }();
#elif defined(CHECK_STATUS)
  if (Status st = Save(); !st) return;
#elif defined(PROPAGATE)
  auto f = [&]() -> Status {
    int n = TRY(Count());
    TRY(store.Close());
    return n > 0 ? Ok() : Fail(NewError("none"));
  };
  if (!f()) return;
#elif defined(CAST_TO_VOID)
  (void)store.Close();
#else
#error "pick one use with -D"
#endif
}

}  // namespace strovia::base
