#include "platform/file_ops.h"

namespace brindle {

std::string format_root_lock_error(const std::string& text) { return "无法锁定授权目录: " + text; }

}  // namespace brindle
