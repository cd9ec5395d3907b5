#pragma once
#include <string>

namespace brindle {

// "<system message> (os error N)", N being errno, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The Win32 error code that texts show for an errno ("Win32 错误码 {}").
// Code branches on errno; this number is only ever displayed.
unsigned win32_code(int errnum);

}  // namespace brindle
