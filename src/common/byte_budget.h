#pragma once
// A count of bytes that concurrent readers draw from and give back, so that
// what they hold in memory together stays about one budget.
//
// Guarantees: take() waits while others hold bytes and the new draw would
// exceed the budget; a draw of the whole budget or more waits until nobody
// else holds any, then runs alone. So the bytes held together never exceed
// the budget except by one lone draw larger than it. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brindle {

class ByteBudget {
 public:
  explicit ByteBudget(uint64_t budget) : budget_(budget) {}

  // Holds `bytes` from the budget for the holder's lifetime.
  class Held {
   public:
    Held(ByteBudget& b, uint64_t bytes) : budget_(b), bytes_(bytes) { budget_.take(bytes_); }
    ~Held() { budget_.give_back(bytes_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ByteBudget& budget_;
    uint64_t bytes_;
  };

 private:
  void take(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= budget_; });
    held_ += bytes;
  }
  void give_back(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ -= bytes;
    }
    changed_.notify_all();
  }

  const uint64_t budget_;
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t held_ = 0;
};

}  // namespace brindle
