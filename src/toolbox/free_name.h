#pragma once
// The name a save dialog offers in place of a taken one: the same kind the
// page offers after the writer refused a taken name, "<stem>-<n><ext>" with n
// counting from 2, where <ext> is the name's last "." and what follows it,
// unless that dot begins the name.
#include <functional>
#include <string>

namespace brindle {

// How many numbered names are tried before the taken name is offered as it
// is (the writer then refuses it, and the page offers the next one).
inline constexpr int kMaxFreeNameTries = 1000;

// `name` when `taken` says it is free; else the first numbered name that is
// free and still passes check_output_name; else `name`. `taken` is asked
// about each candidate in turn, so its answers may come from the file system.
std::string free_output_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

}  // namespace brindle
