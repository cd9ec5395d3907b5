#pragma once
// Folder and save-file dialogs that stay open until the test answers them, as
// a user who leaves them open would (they are not modal). Each open dialog
// holds the thread of the call that opened it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "lib/host.h"

namespace brindle::testing {

class HeldDialogs : public FolderPicker, public SaveDialog {
 public:
  Result<std::optional<std::string>> pick_folder(const std::string&) override { return hold(); }
  Result<std::optional<std::string>> save_file(const std::string&, const std::string&) override { return hold(); }

  // True once `n` dialogs are open at the same time.
  bool wait_open(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_ >= n; });
  }
  // Every dialog, open now or later, is cancelled.
  void release_all() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Result<std::optional<std::string>> hold() {
    std::unique_lock lock(mu_);
    ++open_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    --open_;
    return std::optional<std::string>();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;
  bool released_ = false;
};

}  // namespace brindle::testing
