#pragma once
// Runs the blocking part of a command and turns an escaping exception into the
// command's "…任务失败: {}" text, so that no exception crosses a task edge.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace brindle {

// `failure_phrase` is e.g. "扫描任务失败: "; F returns Result<T>.
template <class F>
auto run_blocking(const char* failure_phrase, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    return err(std::string(failure_phrase) + e.what());
  } catch (...) {
    return err(std::string(failure_phrase) + "unknown failure");
  }
}

}  // namespace brindle
