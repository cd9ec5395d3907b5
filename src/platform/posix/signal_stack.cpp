#include "platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace brindle {
namespace {

// Room for a crash handler and a chained previous one; the sanitizers'
// reports run on stacks of this size too.
constexpr size_t kAltStackBytes = 64u << 10;

// The calling thread's alternate signal stack, with a guard page below it so
// that a handler overrunning it faults instead of writing into other memory.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (base_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base_, mapped_);
  }

  void install() {
    if (tried_) return;
    tried_ = true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const long least = ::sysconf(_SC_SIGSTKSZ);
    size_t usable = std::max(kAltStackBytes, least > 0 ? static_cast<size_t>(least) : size_t{0});
    usable = (usable + page - 1) / page * page;
    void* base = ::mmap(nullptr, page + usable, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = usable;
    if (::mprotect(base, page, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(base, page + usable);
      return;
    }
    base_ = base;
    mapped_ = page + usable;
  }

 private:
  bool tried_ = false;
  void* base_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace

void install_crash_signal_stack() {
  thread_local AltStack stack;
  stack.install();
}

}  // namespace brindle
