#include "toolbox/free_name.h"

#include "toolbox/outputs.h"

namespace brindle {

std::string free_output_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2; n < 2 + kMaxFreeNameTries; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + ext;
    // For a name that passed the check, only the length can refuse a
    // candidate, and it never shrinks as n grows.
    if (!check_output_name(candidate)) break;
    if (!taken(candidate)) return candidate;
  }
  return name;
}

}  // namespace brindle
