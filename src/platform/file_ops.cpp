#include "platform/file_ops.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace brindle {

namespace {

std::atomic<FileOps*> g_current{nullptr};

std::mutex g_hook_mu;
std::shared_ptr<const BeforeRenameHook> g_hook;

}  // namespace

FileOps& file_ops() {
  FileOps* ops = g_current.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : native_file_ops();
}

ScopedFileOps::ScopedFileOps(FileOps& ops)
    : previous_(g_current.exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { g_current.store(previous_, std::memory_order_release); }

Status run_before_rename_hook(const std::string& from, const std::string& to) {
  std::shared_ptr<const BeforeRenameHook> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_hook;
  }
  if (!hook) return ok_status();
  return (*hook)(from, to);
}

void set_before_rename_hook(BeforeRenameHook hook) {
  auto next = hook ? std::make_shared<const BeforeRenameHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = std::move(next);
}

std::string format_root_lock_error(const std::string& text) { return "无法锁定授权目录: " + text; }

}  // namespace brindle
