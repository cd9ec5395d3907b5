/*
 * Holds the user-facing messages of a rename run, grouped by how far a failure reaches: the whole
 * batch refused before a journal exists, the run stopped, or one file failed while the run goes
 * on. Each {} is filled in order by fill_text, so a text and its call must agree on the number and
 * order of values.
 */
#pragma once
// Texts of the rename run.

namespace brindle::execute_texts {

inline constexpr const char* kRootInfoFailed = "GetFileInformationByHandle 失败";
inline constexpr const char* kRootChanged = "授权目录身份已变化（目录被移走或替换），整批拒绝";

// Only a cancel during the check ends as this error; one between renames gives a normal outcome
// marked cancelled.
inline constexpr const char* kCheckCancelled = "已取消";
inline constexpr const char* kCheckProbeFailed = "预览失效：{} 探测失败（{}），整批拒绝";
inline constexpr const char* kCheckLost = "预览失效：{} 已丢失，整批拒绝";
inline constexpr const char* kCheckLink = "预览失效：{} 已被替换为链接/reparse，整批拒绝";
inline constexpr const char* kCheckIdentity = "预览失效：{} 已被同内容替身文件替换，整批拒绝";
inline constexpr const char* kCheckModified = "预览失效：{} 在预览后被修改或替换，整批拒绝";
inline constexpr const char* kCheckTargetExists = "预览失效：目标 {} 已存在，整批拒绝";

inline constexpr const char* kJournalCreateFailed = "无法建立执行日志（批次可能已存在，拒绝复用），已停止: {}";
inline constexpr const char* kStopBatchBegin = "写日志失败（BatchBegin），已停止: {}";
inline constexpr const char* kStopBegin = "写日志失败（Begin），停止剩余操作，已执行项见历史: {}";
// Takes source, target and the write error, in that order.
inline constexpr const char* kStopRenamed = "写日志失败（Renamed）：{} → {} 实际变更已发生，重启后可经恢复确认: {}";
inline constexpr const char* kStopItemDone = "写日志失败（ItemDone）：实际变更已发生且已持久可恢复，停止剩余操作: {}";
inline constexpr const char* kStopItemFailed = "写日志失败（ItemFailed），停止剩余操作，已执行项见历史: {}";
inline constexpr const char* kStopBatchDone = "写日志失败（BatchDone）：实际变更已发生且已持久可恢复: {}";
// The folder could not be synced after a rename: the new name might not
// survive a power cut, so the journal must not call the rename done.
inline constexpr const char* kStopDirSync = "目录落盘失败：{} → {} 实际变更已发生，重启后可经恢复确认: {}";

// The item texts are also written into the journal's ItemFailed record.
inline constexpr const char* kItemLockFailed = "源无法锁定打开: {}";
inline constexpr const char* kItemFingerprintFailed = "源句柄指纹失败: {}";
inline constexpr const char* kItemIsLink = "源是 reparse point，拒绝执行";
inline constexpr const char* kItemIdentity = "源已被同内容替身文件替换（身份不符），拒绝执行";
inline constexpr const char* kItemModified = "源在预览后被修改或替换，跳过";
// Used only for kTargetExists; other rename errors keep their own text.
inline constexpr const char* kItemTargetTaken = "目标已被外部创建，原子拒绝覆盖";

}  // namespace brindle::execute_texts
