// Calls that must not compile: each CASE hands libcurl an argument of another
// kind than the option's number says. CASE 0 holds calls that must compile,
// so that a failing case is known to fail on its own call.
#include "net/curl_library.h"

namespace {

size_t on_data(char*, size_t, size_t, void*) { return 0; }

}  // namespace

void calls(const brindle::net::CurlLibrary& lib, CURL* h) {
  [[maybe_unused]] long number = 0;
  [[maybe_unused]] char* text = nullptr;
  [[maybe_unused]] double seconds = 0;
  [[maybe_unused]] curl_off_t size = 0;
#if CASE == 0
  lib.easy_setopt(h, CURLOPT_URL, "https://127.0.0.1/");
  lib.easy_setopt(h, CURLOPT_CAINFO, nullptr);
  lib.easy_setopt(h, CURLOPT_TIMEOUT, 5L);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &number);
  lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, size);
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &number);
  lib.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &text);
  lib.easy_getinfo(h, CURLINFO_TOTAL_TIME, &seconds);
#elif CASE == 1
  lib.easy_setopt(h, CURLOPT_URL, 1L);  // a number for a text
#elif CASE == 2
  lib.easy_setopt(h, CURLOPT_TIMEOUT, "5");  // a text for a number
#elif CASE == 3
  lib.easy_setopt(h, CURLOPT_TIMEOUT, 5);  // an int, read as a long
#elif CASE == 4
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &number);  // data for a function
#elif CASE == 5
  lib.easy_setopt(h, CURLOPT_WRITEDATA, on_data);  // a function for data
#elif CASE == 6
  lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, &size);  // a pointer for a size
#elif CASE == 7
  lib.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &number);  // a long for a text
#elif CASE == 8
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &seconds);  // a double for a long
#elif CASE == 9
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, true);  // a bool, read as a long
#endif
}
