/*
 * Holds the preview's messages for the user, some with {} places that build_plan fills through
 * fill_text before returning them as an error or storing them as an item's conflict reason.
 */
#pragma once
// Texts of the preview.

namespace brindle::plan_texts {

inline constexpr const char* kNoScan = "该目录尚未扫描或已失效，请重新选择/刷新";
inline constexpr const char* kStaleScan = "扫描结果已过期（期间发生刷新或换目录），请重新预览";
inline constexpr const char* kInfoFailed = "GetFileInformationByHandle 失败";
inline constexpr const char* kTooManySelected = "选中数量超过扫描结果";
inline constexpr const char* kDuplicateId = "重复选中 file id {}";
inline constexpr const char* kUnknownId = "file id {} 不在当前扫描结果中";
// Takes two values in this order: the file's name, then the error text.
inline constexpr const char* kSourceUnreadable = "无法读取 {}: {}";

// In build_plan the texts from here on become conflict reasons, so the plan is still returned.
inline constexpr const char* kSourceNameInvalid = "源名非法：{}";
inline constexpr const char* kTargetNameInvalid = "目标名非法：{}";
inline constexpr const char* kCaseOnly = "仅大小写变化，不支持";
// The value is the earlier item's target, not its source name.
inline constexpr const char* kDuplicateTarget = "批内目标重复：与 {} 冲突";
inline constexpr const char* kTargetIsSelected = "与现有文件 {} 同名（不支持链式交换）";
inline constexpr const char* kTargetExistsOnDisk = "目标已存在：{}";
inline constexpr const char* kSourceIsLink = "源是链接/reparse point，不纳入执行";
inline constexpr const char* kSourceOccupied = "文件被占用，请关闭使用它的程序后重新预览";

}  // namespace brindle::plan_texts
