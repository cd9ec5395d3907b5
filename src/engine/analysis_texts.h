/*
 * Supplies the texts with which the batch analysis refuses a journal, reports a cancel or explains
 * why an item needs manual handling. Each "{}" is filled by fill_text at the point of use, so the
 * number and order of placeholders must match the arguments passed there; texts without one are
 * passed as they are.
 */
#pragma once
// Texts of the batch analysis.

namespace brindle::analysis_texts {

inline constexpr const char* kBadStem = "非法批次文件名: {}";
// Filled with the record's own batch id first, then the id taken from the journal's file name.
inline constexpr const char* kWrongLineage = "日志血缘错误：记录批次 {} 不属于批次 {}，拒绝解析";
inline constexpr const char* kDuplicateBegin = "日志中重复的 Begin（{} → {}），拒绝解析";
inline constexpr const char* kDamagedLines = "日志第 {} 行损坏，拒绝解析；原始日志已保留，需人工处理";
inline constexpr const char* kNoParent = "日志路径无父目录";
// Wraps the kUndoDamaged and kUndoNoBegin texts of all undo journals, joined by "; ". The other
// undo texts refuse at the first hit.
inline constexpr const char* kUndoProblems = "关联撤销日志存在问题，拒绝自动处理（原始日志保留）: {}";
inline constexpr const char* kRootChanged = "授权目录身份已变化（目录被移走或替换），恢复拒绝";
inline constexpr const char* kOrphanFailure = "执行失败（未产生 Begin）: {}";
inline constexpr const char* kSourceProbeFailed = "源盘面探测失败: {}";
inline constexpr const char* kTargetProbeFailed = "目标盘面探测失败: {}";
inline constexpr const char* kRootPathMismatch = "日志内 root 路径不一致，拒绝解析";
inline constexpr const char* kRootIdentityMismatch = "日志内 root 身份不一致，拒绝解析";
inline constexpr const char* kBadName = "日志中名称非法（含路径成分）: {}，拒绝解析";
// Goes with ErrorCode::kCancelled; callers test the code, not this text.
inline constexpr const char* kStopped = "已取消";

inline constexpr const char* kUndoListOpen = "枚举关联撤销日志目录失败（不静默吞）: {}";
inline constexpr const char* kUndoListRead = "读取关联撤销日志目录项失败: {}";
inline constexpr const char* kUndoReadFailed = "{}: {}";
inline constexpr const char* kUndoDamaged = "{}: 日志第 {} 行损坏";
inline constexpr const char* kUndoWrongBatch = "{}: 记录批次 {} 与文件名不符，拒绝（日志保留）";
inline constexpr const char* kUndoWrongLineage = "{}: 血缘不指向 {}，拒绝（日志保留）";
inline constexpr const char* kUndoRootPath = "{}: root 路径与原批次不一致，拒绝（日志保留）";
inline constexpr const char* kUndoRootIdentity = "{}: root 身份与原批次不一致，拒绝（日志保留）";
inline constexpr const char* kUndoNoBegin = "{}: 无 UndoBatchBegin 开篇记录，拒绝";
inline constexpr const char* kUndoBeginUnmatched = "{}: UndoBegin（{} → {}）不对应原批次任何 Begin，拒绝（日志保留）";
inline constexpr const char* kUndoRenamedUnmatched = "{}: UndoRenamed（{} → {}）无对应 UndoBegin，拒绝（日志保留）";
inline constexpr const char* kUndoDoneLineage = "{}: UndoItemDone 血缘错误（指向 {}），拒绝（日志保留）";
inline constexpr const char* kUndoDoneUnmatched = "{}: UndoItemDone（{} → {}）无对应 UndoBegin，拒绝（日志保留）";

// Chosen before the target's state is considered, so a foreign source hides whatever the target
// holds.
inline constexpr const char* kManualSourceForeign = "源名位置存在外部文件/改动（身份不符），需人工处理";
inline constexpr const char* kManualBothMatch = "源与目标同时存在且身份均匹配记录（矛盾状态）";
inline constexpr const char* kManualTargetForeign = "目标名位置存在外部文件/改动（身份不符），需人工处理";
// Needs a matching source, an absent target, a Renamed or ItemDone record and no accepted
// UndoBegin.
inline constexpr const char* kManualRestoredOutside = "日志记录已改名，但盘面原名身份匹配而目标缺失（疑似被外部还原/替身）";
inline constexpr const char* kManualBothMissing = "源与目标均缺失（盘面异常，需人工处理）";
inline constexpr const char* kManualUndoConfirmedButTarget = "撤销日志已确认完成，但盘面目标仍是记录身份（矛盾状态）";

}  // namespace brindle::analysis_texts
