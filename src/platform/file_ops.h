#pragma once
// Handle-based file operations under the rename engine.
//
// The engine never trusts a path twice: the authorised folder is opened once
// and every file inside it is reached by its single name relative to that open
// folder, never by re-joining path strings. A file is renamed through the
// handle that locked it, into the same folder, and never over an existing name.
//
// FileOps is the seam: callers receive the backend they use (the engine in its
// environment), never reach for a process-wide one. Production passes the
// platform's own (native_file_ops); tests pass a wrapper that injects faults
// (ForwardingFileOps), or a backend with a hook that runs right before each
// rename system call (make_native_file_ops).
//
// probe_name and name_exists run on several threads at once over one
// DirHandle (the batch analysis and a run's all-or-nothing check read many
// files together): a backend or a wrapper keeps them free of shared state
// that is not thread-safe. Every other operation is called by one thread at
// a time.
//
// Callers branch on two error codes: ErrorCode::kFileOccupied (from lock_open)
// and ErrorCode::kTargetExists (from atomic_rename). Their texts,
// "FILE_OCCUPIED" and "TARGET_EXISTS", are what the page and the journals
// show; every other failure's text is a message for the user.
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fingerprint.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace brindle {

// Whether this process may rename entries of a folder, as the backend found
// out on the first lock_open through a handle (see DirHandle).
struct RenameRight {
  int error = 0;          // 0, or why no entry may be renamed (an errno)
  bool sticky = false;    // only the entry's or the folder's owner may rename
  uint32_t owner = 0;     // the folder's owner
};

// An open folder. Owned by the caller; closed when it goes out of scope.
struct DirHandle {
  UniqueFd fd;
  // Filled by the backend once per handle, so that a check lock_open makes
  // for every file costs its system calls once per folder. A folder whose
  // rights change while the handle is held is caught by the rename itself.
  mutable std::optional<RenameRight> rename_right;
};

// An open file inside a folder, from lock_open. `name` is the single name it
// has inside that folder; atomic_rename updates it. On Linux a symbolic link
// is opened as itself (is_link), can be fingerprinted, and is never renamed.
struct FileHandle {
  UniqueFd fd;
  std::string name;
  bool is_link = false;
};

struct HandleFingerprint {
  Fingerprint fingerprint;
  bool is_reparse = false;  // a symbolic link
};

struct ProbeAbsent {};
struct ProbeFailed {
  std::string text;
};
// The caller's stop came while the file was being hashed: nothing is known
// of the file, not even that it changed.
struct ProbeStopped {};
// Absent, Present (a fingerprint), a failure text, or stopped.
using ProbeResult = std::variant<ProbeAbsent, HandleFingerprint, ProbeFailed, ProbeStopped>;

// Asked between the blocks of a hash, from the thread that hashes: true ends
// the hash there. It must be cheap (it runs once per block) and safe to call
// on several threads at once. Empty never stops.
using HashStop = std::function<bool()>;

// One listed regular file of a folder, in the system's enumeration order.
struct ListedFile {
  std::string name;  // valid UTF-8
  uint64_t size = 0;
  uint64_t modified_ms = 0;
};

struct DirListing {
  std::vector<ListedFile> files;   // enumeration order
  uint64_t regular_files_seen = 0;  // includes names that are not valid UTF-8
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Opens the folder at an absolute path without following a link at its
  // last component, and keeps it open (it is the anchor of every later name).
  // Errors: "无法打开授权目录句柄（Win32 错误码 {}），拒绝降级",
  // "授权目录本体是 reparse point，拒绝", "GetFileInformationByHandle 失败".
  virtual Result<DirHandle> open_root_dir(const std::string& path) = 0;

  // Error: "GetFileInformationByHandle 失败".
  virtual Result<FileIdentity> handle_identity(const DirHandle& dir) = 0;
  virtual Result<FileIdentity> handle_identity(const FileHandle& file) = 0;

  // Probes one name inside the folder: never follows a link, never blocks on
  // a FIFO, never takes a lock. A name that cannot be a single entry of the
  // folder (empty, containing '/' or NUL) is Absent. A folder or any other
  // non-regular file gives "探测打开失败 Win32 错误码 5". The content is
  // hashed in blocks of at most 64 KiB, asking `stop` before each one: once
  // it answers true the probe ends with ProbeStopped, so a stop waits for
  // one block, never for the rest of a large file.
  virtual ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) = 0;
  // A probe that nothing stops.
  ProbeResult probe_name(const DirHandle& dir, const std::string& name) { return probe_name(dir, name, HashStop{}); }

  // True when something (of any type, a link included) exists under the name
  // in the folder. Any failure to look counts as absent.
  virtual bool name_exists(const DirHandle& dir, const std::string& name) = 0;

  // Opens one name inside the folder for renaming and locks it against
  // writers while the handle lives. Errors: code kFileOccupied ("FILE_OCCUPIED")
  // when someone holds it open for writing; otherwise "无法锁定打开（Win32 错误码 {}）".
  // Non-regular files (folders, FIFOs, devices) are refused with code 5; a
  // FIFO never blocks the caller. A link is opened as itself.
  // Like the delete right a rename needs on Windows, the lock is refused
  // (code 5, ErrorCode::kPermissionDenied) when this process may not rename
  // the entry: no write and search permission on the folder, or a sticky
  // folder where it owns neither the entry nor the folder. A read-only file
  // system gives code 19.
  virtual Result<FileHandle> lock_open(const DirHandle& dir, const std::string& name) = 0;

  // Fingerprints the open file: identity, size, last write, link flag and the
  // SHA-256 of the whole content from offset 0, streamed in 64 KiB blocks.
  // Errors: "GetFileInformationByHandle 失败", "读取失败: {}".
  virtual Result<HandleFingerprint> handle_fingerprint(const FileHandle& file) = 0;

  // The folder's canonical absolute path, as shown and stored. Refuses a
  // deleted folder, a path that no longer names this folder, a path that is
  // not valid UTF-8, and folders on network file systems
  // ("网络 UNC 路径首版不支持授权").
  virtual Result<std::string> final_dir_path(const DirHandle& dir) = 0;

  // Renames the locked file to new_name inside the same folder, never
  // replacing anything. On success file.name is new_name and the handle still
  // refers to the renamed file. Errors: "目标名非法，拒绝执行: {}",
  // the texts of final_dir_path, code kTargetExists ("TARGET_EXISTS") when the
  // name is taken,
  // "目标拒绝访问或被外部锁定", "原子重命名失败 Win32 错误码 {}".
  // A failure leaves the file under its old name.
  virtual Status atomic_rename(FileHandle& file, const DirHandle& dir, const std::string& new_name) = 0;

  // True when the folder's file system matches names regardless of case, so
  // that names differing only in case reach one file: vfat, exfat, NTFS,
  // HFS+, SMB/CIFS, FUSE, and folders with the casefold attribute (ext4, f2fs,
  // tmpfs). False on the usual case-sensitive file systems. When it cannot be
  // told, true: folding only refuses more renames, never allows a wrong one.
  virtual bool folds_case(const DirHandle& dir) = 0;

  // Syncs the folder itself (fsync), so that a rename inside it survives a
  // power cut. Error: the system's error text ("<message> (os error N)").
  virtual Status sync_dir(const DirHandle& dir) = 0;

  // Lists the regular files of the folder at `path` (no links, no
  // sub-folders, no FIFOs or devices), opening none of them. Names that are
  // not valid UTF-8 are counted in regular_files_seen but not listed.
  // Error: the system's error text ("<message> (os error N)").
  virtual Result<DirListing> list_regular_files(const std::string& path) = 0;
};

// The platform's own backend (a process-wide instance without a hook).
FileOps& native_file_ops();

// Runs right before the rename system call of atomic_rename, after all of its
// checks, with the current and the new name. An error return fails the rename
// with that text and nothing is renamed. Tests use it to change the folder in
// the window between the checks and the rename, or to end the process there.
using BeforeRenameHook = std::function<Status(const std::string& from, const std::string& to)>;

// A backend of its own, the platform's, running `before_rename` (tests).
std::unique_ptr<FileOps> make_native_file_ops(BeforeRenameHook before_rename);

// Accepts a new file name or returns the reason it is not a valid name on
// every platform the program runs on (the Windows rules, plus at most 255
// bytes of UTF-8).
Status check_target_name(std::string_view name);

// "无法锁定授权目录: {}".
std::string format_root_lock_error(const std::string& text);

}  // namespace brindle
