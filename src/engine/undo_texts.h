#pragma once
// Texts of the undo run.

namespace brindle::undo_texts {

inline constexpr const char* kDuplicateIndex = "重复的撤销索引 {}";
inline constexpr const char* kIndexOutOfRange = "撤销索引越界 {}";
// The positions the page sent no longer name the items it showed: an item
// ahead of them stopped being undoable (or one became undoable) since.
inline constexpr const char* kUndoableListChanged = "可撤销列表已变化，请重新查看后再选择";
inline constexpr const char* kBadUndoId = "内部错误：undo 批次 id 非法";
inline constexpr const char* kNoBegin = "日志中无 Begin 记录，无法撤销";
inline constexpr const char* kJournalCreateFailed = "无法建立撤销日志（批次可能已存在，拒绝复用）: {}";
inline constexpr const char* kStopUndoBatchBegin = "撤销日志失败（UndoBatchBegin）: {}";
inline constexpr const char* kRootChanged = "授权目录身份已变化（目录被移走或替换），拒绝撤销";
inline constexpr const char* kStopUndoBegin = "撤销写日志失败，已停止: {}";
inline constexpr const char* kStopUndoRenamed = "撤销日志失败（UndoRenamed 已生效，需恢复检查）: {}";
inline constexpr const char* kStopUndoItemDone = "撤销日志失败（UndoItemDone）: {}";
inline constexpr const char* kStopUndoBatchDone = "撤销日志失败（UndoBatchDone）: {}";
// The folder could not be synced after a rename back: the old name might not
// survive a power cut, so the journal must not call the undo done.
inline constexpr const char* kStopDirSync = "撤销目录落盘失败（改名已生效，需恢复检查）: {}";

inline constexpr const char* kItemLockFailed = "目标无法锁定打开（可能已丢失）: {}";
inline constexpr const char* kItemFingerprintFailed = "目标句柄指纹失败: {}";
inline constexpr const char* kItemReplaced = "目标内容已被外部修改或替换（身份不符），拒绝撤销并保留文件";
inline constexpr const char* kItemModified = "目标内容已被外部修改，拒绝撤销并保留文件";
inline constexpr const char* kItemSourceTaken = "原路径已被新文件占用，原子拒绝覆盖";

}  // namespace brindle::undo_texts
