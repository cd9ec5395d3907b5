/*
 * Builds the user's message for a failed folder lock from the shared template and the caller's
 * reason.
 */
#include "platform/file_ops.h"

#include "common/fill_text.h"
#include "platform/file_texts.h"

namespace brindle {

std::string format_root_lock_error(const std::string& text) { return fill_text(file_texts::kRootLockFailed, text); }

}  // namespace brindle
