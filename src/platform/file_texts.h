#pragma once
// Texts of the file layer, shared by every backend.

namespace brindle::file_texts {

// The texts of ErrorCode::kFileOccupied and kTargetExists; they reach the
// page and the journals as they are.
inline constexpr const char* kFileOccupied = "FILE_OCCUPIED";
inline constexpr const char* kTargetExists = "TARGET_EXISTS";

inline constexpr const char* kRootOpenFailed = "无法打开授权目录句柄（Win32 错误码 {}），拒绝降级";
inline constexpr const char* kRootIsReparse = "授权目录本体是 reparse point，拒绝";
inline constexpr const char* kInfoFailed = "GetFileInformationByHandle 失败";
inline constexpr const char* kProbeOpenFailed = "探测打开失败 Win32 错误码 {}";
inline constexpr const char* kLockOpenFailed = "无法锁定打开（Win32 错误码 {}）";
inline constexpr const char* kReadFailed = "读取失败: {}";
inline constexpr const char* kFinalPathFailed = "GetFinalPathNameByHandleW 失败";
inline constexpr const char* kPathTooLong = "目录路径过长";
inline constexpr const char* kPathNotExtended = "目录路径非规范扩展形态，拒绝: {}";
inline constexpr const char* kNetworkPath = "网络 UNC 路径首版不支持授权";
inline constexpr const char* kPathMalformed = "目录路径形态异常，拒绝: {}";
// The reason check_target_name gives for a name that is too long.
inline constexpr const char* kNameTooLong = "文件名过长";
inline constexpr const char* kTargetNameInvalid = "目标名非法，拒绝执行: {}";
inline constexpr const char* kTargetAccessDenied = "目标拒绝访问或被外部锁定";
inline constexpr const char* kRenameFailed = "原子重命名失败 Win32 错误码 {}";
// Linux only: a lease does not stop others from renaming the file, so the
// identity under the new name is checked after the rename.
inline constexpr const char* kRenamedForeignFile = "重命名后文件身份不符（源文件被外部替换），已尝试还原";
inline constexpr const char* kRootLockFailed = "无法锁定授权目录: {}";

// Why check_target_name refuses a name.
inline constexpr const char* kNameEmpty = "名称为空";
inline constexpr const char* kNameIllegal = "非法名称";
inline constexpr const char* kNameHasSeparator = "包含路径分隔符或盘符";
inline constexpr const char* kNameHasControl = "包含控制字符";
inline constexpr const char* kNameHasIllegalChar = "包含非法字符 {}";
inline constexpr const char* kNameBadEnding = "不能以点或空格结尾";
inline constexpr const char* kNameReserved = "保留设备名 {}";

}  // namespace brindle::file_texts
