#pragma once
// The toolbox bridge's fixed texts. The page shows them as they are.
namespace brindle::toolbox_text {

// Online requests.
inline constexpr const char* kRequestCancelled = "request cancelled";
inline constexpr const char* kDuplicateRequestId = "duplicate request id";
inline constexpr const char* kTooManyConcurrent = "too many concurrent requests";
inline constexpr const char* kPathNotAllowed = "path not allowed";
inline constexpr const char* kBodyTooLarge = "body too large";
inline constexpr const char* kInternalError = "internal error";
inline constexpr const char* kInvalidBase64Body = "invalid base64 body";
inline constexpr const char* kMissingBody = "missing body";
inline constexpr const char* kNetworkError = "network error";
inline constexpr const char* kDeadlineExceeded = "deadline exceeded";
inline constexpr const char* kResponseTooLarge = "response too large";
// Filled with the loader's reason, as curl().error() gives it.
inline constexpr const char* kLibcurlUnavailable = "libcurl unavailable: {}";

// Output validation; "batch size must be 1..={}" is filled with the file limit.
inline constexpr const char* kBatchSizeTemplate = "batch size must be 1..={}";
inline constexpr const char* kInvalidNameTemplate = "invalid name: {}";
inline constexpr const char* kEmptyName = "empty name";
inline constexpr const char* kNameTooLong = "name too long";
inline constexpr const char* kTrailingDotSpace = "trailing dot/space";
inline constexpr const char* kForbiddenChar = "path separator, control or forbidden char";
inline constexpr const char* kReservedName = "windows reserved name";
inline constexpr const char* kSuperscriptDigit = "superscript digit (reserved-name variant)";
inline constexpr const char* kDuplicateNames = "duplicate file names (case-insensitive) in batch";
inline constexpr const char* kFileTooLarge = "file too large";
inline constexpr const char* kBatchTooLarge = "total batch size exceeds 64 MiB";

// The no-overwrite writer.
inline constexpr const char* kTargetUnavailable = "target directory unavailable";
inline constexpr const char* kNotRegularDirectory = "target is not a regular directory";
inline constexpr const char* kReparsePoint = "target is a reparse point";
inline constexpr const char* kFileExists = "file already exists";
inline constexpr const char* kTempCreationFailed = "temp file creation failed";
inline constexpr const char* kWriteFailed = "write failed";
inline constexpr const char* kPersistFailed = "persist failed";

// Save commands and their dialogs (titled in the current locale).
inline constexpr const char* kDialogChannelClosed = "dialog channel closed";
inline constexpr const char* kInvalidSaveTarget = "invalid save target";

}  // namespace brindle::toolbox_text
