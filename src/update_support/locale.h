#pragma once
#include <string>

namespace brindle {

// The current locale: empty at start, meaning zh-CN.
std::string current_locale();
void set_current_locale(const std::string& code);

// Title of the folder picker in the current locale.
std::string folder_dialog_title();

}  // namespace brindle
