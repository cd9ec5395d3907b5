// rename_cancel: runs inline on the dispatching thread; takes no lock.
#include "lib/rename_commands.h"

namespace brindle {

Json cmd_rename_cancel(AppState& state) {
  state.cancel_requested->store(true);
  return Json(nullptr);
}

}  // namespace brindle
