#pragma once
// Texts of folder authorisation and the scan.

namespace brindle::scan_texts {

inline constexpr const char* kFolderInaccessible = "目录无法访问: {}";
inline constexpr const char* kChosenIsLink = "所选目录本体是链接/reparse point，拒绝授权";
inline constexpr const char* kNotAFolder = "所选路径不是目录";
inline constexpr const char* kUnknownToken = "未授权的目录 token";
inline constexpr const char* kInfoFailed = "GetFileInformationByHandle 失败";
inline constexpr const char* kRootChanged = "授权目录身份已变化（目录被移走或替换），请重新选择";
inline constexpr const char* kScanFailed = "扫描失败: {}";

}  // namespace brindle::scan_texts
