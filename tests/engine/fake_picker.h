#pragma once
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lib/host.h"

namespace brindle::testing {

// Answers the folder dialog from a script; an empty script is a closed channel.
class FakePicker : public FolderPicker {
 public:
  void will_choose(std::string path) { answers_.push_back(std::optional<std::string>(std::move(path))); }
  void will_cancel() { answers_.push_back(std::optional<std::string>()); }

  Result<std::optional<std::string>> pick_folder(const std::string& title) override {
    titles.push_back(title);
    if (answers_.empty()) return err(kDialogChannelClosed);
    std::optional<std::string> a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  std::vector<std::string> titles;

 private:
  std::deque<std::optional<std::string>> answers_;
};

}  // namespace brindle::testing
