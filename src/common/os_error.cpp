#include "common/os_error.h"

#include <locale.h>

#include <cerrno>
#include <cstring>

namespace brindle {

std::string os_error_text(int errnum) {
  // The texts are the program's own, whatever language the process's locale
  // speaks (the GUI toolkit sets it from the environment).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = c_locale ? strerror_l(errnum, c_locale) : strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

unsigned win32_code(int errnum) {
  switch (errnum) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: case ENXIO: return 5;
    case EAGAIN: case EBUSY: case ETXTBSY: return 32;
    case EEXIST: case ENOTEMPTY: return 80;
    case EXDEV: return 17;
    case EROFS: return 19;
    case ENOSPC: return 112;
    case EINVAL: return 87;
    case ENAMETOOLONG: return 206;
    case EMFILE: case ENFILE: return 4;
    case ENOMEM: return 8;
    case EIO: return 1117;
    default: return static_cast<unsigned>(errnum);
  }
}

}  // namespace brindle
