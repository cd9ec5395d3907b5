#pragma once
// Texts of the rename commands' own refusals.

namespace brindle::command_texts {

inline constexpr const char* kNoPlan = "计划不存在或已执行（预览已失效）";
inline constexpr const char* kPlanBlocked = "计划存在冲突，整批阻断";
inline constexpr const char* kNothingReady = "没有可执行项";

}  // namespace brindle::command_texts
