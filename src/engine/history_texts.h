/*
 * Message templates for the history views, in Chinese; each {} is a placeholder, so a caller must
 * supply matching values, as with the name and line number in kCorrupt.
 */
#pragma once
// Texts of the history views.

namespace brindle::history_texts {

inline constexpr const char* kCreateDirFailed = "创建日志目录失败: {}";
inline constexpr const char* kListFailed = "枚举日志目录失败: {}";
inline constexpr const char* kEntryFailed = "读取日志目录项失败: {}";
inline constexpr const char* kBadName = "{}: 非法批次文件名，已跳过（文件保留）";
inline constexpr const char* kOrphanUndo = "{}: 原批次 {} 不存在，undo 日志保留";
inline constexpr const char* kReadFailed = "{}: {}";
inline constexpr const char* kCorrupt = "{}: 日志第 {} 行损坏";
inline constexpr const char* kImportFailed = "历史数据库迁移失败（原始日志保留）: {}";

}  // namespace brindle::history_texts
