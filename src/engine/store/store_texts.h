#pragma once
// Texts of the journal files.

namespace brindle::store_texts {

inline constexpr const char* kNoAppDir = "无法定位应用数据目录";
inline constexpr const char* kHistoryInitFailed = "历史数据库初始化失败，已停止: {}";
inline constexpr const char* kWriteZero = "failed to write whole buffer";
inline constexpr const char* kBadFileName = "journal 文件名非法（无法写入历史镜像）";
inline constexpr const char* kReadLogFailed = "读取日志失败: {}";
// The path, the line number, the reader's message.
inline constexpr const char* kLineParseFailed = "{} 第 {} 行 JSON 非法: {}";

}  // namespace brindle::store_texts
