#pragma once
// Whether a run, an undo or a batch analysis must stop before its next file.
// Every loop of the engine that goes file by file asks here and nowhere else,
// so that what stops the engine is decided in one place.
#include <atomic>

namespace brindle {

// `cancel` is the page's cancel flag (AppState), or null where no cancel
// reaches (the read-only views).
inline bool stop_requested(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

}  // namespace brindle
