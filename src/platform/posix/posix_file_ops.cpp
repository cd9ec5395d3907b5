// POSIX backend of the handle-based file layer (Linux).
//
// Windows share modes have no direct counterpart; what stands in for them:
//  - every name is opened relative to the held folder descriptor with
//    O_NOFOLLOW|O_NONBLOCK and its type is checked on the descriptor before
//    anything is read, so a link is never followed, a FIFO never blocks, and
//    anything but a regular file is refused;
//  - "locked for renaming" is a read lease, which fails while anyone has the
//    file open for writing (the occupied case) and makes later writers wait
//    until the descriptor is closed. A lease does not stop a rename or delete
//    by others, so the name is checked to still hold the locked file right
//    before the rename, and the renamed name is checked to hold it after;
//  - the no-replace rename is renameat2(RENAME_NOREPLACE) between two names
//    of the held folder, never rename(2).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "common/os_error.h"
#include "common/text.h"
#include "common/time_util.h"
#include "common/utf8.h"
#include "platform/file_identity.h"
#include "platform/file_ops.h"
#include "platform/file_texts.h"
#include "platform/file_util.h"
#include "common/fill_text.h"

namespace brindle {

namespace ft = file_texts;

namespace {

constexpr unsigned kWin32AccessDenied = 5;
constexpr unsigned kWin32FileNotFound = 2;
constexpr unsigned kWin32InvalidName = 123;
constexpr size_t kHashBlock = 65536;
// Never shown: a stopped hash becomes ProbeStopped before it leaves the layer.
constexpr const char* kHashStopped = "hash stopped";

std::string code_text(const char* pattern, unsigned code) {
  return fill_text(pattern, std::to_string(code));
}

// A name that cannot be one entry of a folder.
bool not_a_single_name(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\0') != std::string::npos;
}

void ignore_sigio_once() {
  // A lease break is signalled with SIGIO, whose default action ends the
  // process. The lease holder never gives the lease up early: writers wait
  // until the handle is closed, which is the point of holding it.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGIO, SIG_IGN); });
}

bool is_network_fs(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x00C36400:  // CEPH
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x73757245:  // CODA
    case 0x564C:      // NCP
      return true;
    default:
      return false;
  }
}

// File systems that match names regardless of case. NTFS counts as folding
// although ntfs3 folds only when mounted with "nocase", and so does every
// FUSE file system (exfat-fuse and SMB through gvfs fold, sshfs does not,
// and one type number covers them all): taking a folding folder for an exact
// one could let two targets meet on one name, the other way round only
// refuses a case-only rename.
bool is_case_folding_fs(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x65735546:  // FUSE, fuseblk
    case 0x4D44:      // vfat, msdos
    case 0x2011BAB0:  // exfat
    case 0x5346544E:  // ntfs3, ntfs
    case 0x482B:      // HFS+
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
      return true;
    default:
      return false;
  }
}

// A rename needs write and search permission on the folder (for the
// effective ids, as the kernel checks it), and in a sticky folder ownership
// of the entry or the folder unless privileged. Learnt once per handle.
const RenameRight& rename_right_of(const DirHandle& dir) {
  if (dir.rename_right) return *dir.rename_right;
  RenameRight right;
  struct stat st {};
  if (fstat(dir.fd.get(), &st) != 0) {
    right.error = errno;
  } else {
    right.sticky = (st.st_mode & S_ISVTX) != 0;
    right.owner = st.st_uid;
    if (faccessat(dir.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) right.error = errno;
  }
  dir.rename_right = right;
  return *dir.rename_right;
}

// 0 when the entry open as `fd` may be renamed, else the errno a rename
// would fail with.
int rename_refused(const DirHandle& dir, int fd) {
  const RenameRight& right = rename_right_of(dir);
  if (right.error != 0) return right.error;
  if (!right.sticky) return 0;
  const uid_t me = geteuid();
  if (me == 0 || me == right.owner) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  return st.st_uid == me ? 0 : EPERM;
}

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};


// SHA-256 of the content from offset 0, read in 64 KiB blocks with pread (so
// the file offset plays no part). Reading stops at end of file, or once
// `size` bytes (the size fstat gave just before) were read: the hash then
// covers exactly the size it is reported with. `stop` is asked before every
// block; when it answers true the hash ends with code kCancelled.
Result<std::string> sha256_content(int fd, uint64_t size, const HashStop& stop) {
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return err(fill_text(ft::kReadFailed, "SHA-256 unavailable"));
  }
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBlock]);
  uint64_t offset = 0;
  for (;;) {
    if (stop && stop()) return err(ErrorCode::kCancelled, kHashStopped);
    const ssize_t n = ::pread(fd, buf.get(), kHashBlock, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fill_text(ft::kReadFailed, os_error_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    if (size != 0 && offset == size) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return lower_hex(md, len);
}

std::string sha256_bytes(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return lower_hex(md, len);
}

// Opens a link as itself; fstat on the descriptor describes the link.
int open_link_itself(int dirfd, const std::string& name) {
  return openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int open_regular_for_read(int dirfd, const std::string& name) {
  return openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Result<HandleFingerprint> fingerprint_fd(int fd, bool is_link, const HashStop& stop) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return err(ft::kInfoFailed);
  HandleFingerprint fp;
  fp.fingerprint.identity = recorded_identity(fd, st);
  fp.fingerprint.size = static_cast<uint64_t>(st.st_size);
  fp.fingerprint.modified_ms = timespec_to_ms(st.st_mtim);
  fp.is_reparse = is_link || S_ISLNK(st.st_mode);
  if (fp.is_reparse) {
    // The link's own content is its target text.
    char target[4096];
    const ssize_t n = readlinkat(fd, "", target, sizeof target);
    if (n < 0) return err(fill_text(ft::kReadFailed, os_error_text(errno)));
    fp.fingerprint.sha256 = sha256_bytes(std::string_view(target, static_cast<size_t>(n)));
    return fp;
  }
  Result<std::string> digest = sha256_content(fd, fp.fingerprint.size, stop);
  if (!digest) return std::move(digest).take_error();
  fp.fingerprint.sha256 = std::move(digest.value());
  return fp;
}

class PosixFileOps final : public FileOps {
 public:
  explicit PosixFileOps(BeforeRenameHook before_rename = {}) : before_rename_(std::move(before_rename)) {}

  Result<DirHandle> open_root_dir(const std::string& path) override {
    if (path.find('\0') != std::string::npos) return err(code_text(ft::kRootOpenFailed, kWin32InvalidName));
    struct stat lst {};
    if (lstat(path.c_str(), &lst) != 0) return err(code_text(ft::kRootOpenFailed, win32_code(errno)));
    if (S_ISLNK(lst.st_mode)) return err(ft::kRootIsReparse);
    // O_DIRECTORY keeps devices and FIFOs from ever being opened here. With
    // it, a link swapped in after the lstat reads ENOTDIR rather than ELOOP.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      if (e == ELOOP || (e == ENOTDIR && lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))) {
        return err(ft::kRootIsReparse);
      }
      return err(code_text(ft::kRootOpenFailed, win32_code(e)));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return err(ft::kInfoFailed);
    return DirHandle{std::move(fd), std::nullopt};
  }

  Result<FileIdentity> handle_identity(const DirHandle& dir) override { return identity_fd(dir.fd.get()); }
  Result<FileIdentity> handle_identity(const FileHandle& file) override { return identity_fd(file.fd.get()); }

  using FileOps::probe_name;
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    if (name.empty() || not_a_single_name(name)) return ProbeAbsent{};
    bool link = false;
    UniqueFd fd(open_regular_for_read(dir.fd.get(), name));
    if (!fd && errno == ELOOP) {
      link = true;
      fd.reset(open_link_itself(dir.fd.get(), name));
    }
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) return ProbeAbsent{};
      return ProbeFailed{code_text(ft::kProbeOpenFailed, win32_code(errno))};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return ProbeFailed{ft::kInfoFailed};
    // Folders, FIFOs (opened without waiting) and devices are not files here.
    if (link ? !S_ISLNK(st.st_mode) : !S_ISREG(st.st_mode)) {
      return ProbeFailed{code_text(ft::kProbeOpenFailed, kWin32AccessDenied)};
    }
    Result<HandleFingerprint> fp = fingerprint_fd(fd.get(), link, stop);
    if (fp.is(ErrorCode::kCancelled)) return ProbeStopped{};
    if (!fp) return ProbeFailed{fp.error()};
    return std::move(fp.value());
  }

  bool name_exists(const DirHandle& dir, const std::string& name) override {
    if (name.empty() || not_a_single_name(name)) return false;
    struct stat st {};
    return fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  Result<FileHandle> lock_open(const DirHandle& dir, const std::string& name) override {
    if (not_a_single_name(name)) return err(code_text(ft::kLockOpenFailed, kWin32InvalidName));
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; it is
    // refused below like every non-regular file.
    UniqueFd fd(open_regular_for_read(dir.fd.get(), name));
    if (!fd) {
      const int e = errno;
      if (e == ELOOP) return lock_link(dir, name);
      // EWOULDBLOCK: someone holds a write lease on it.
      if (e == EWOULDBLOCK) return err(ErrorCode::kFileOccupied, ft::kFileOccupied);
      return err(code_text(ft::kLockOpenFailed, win32_code(e)));
    }
    if (const int refused = rename_refused(dir, fd.get()); refused != 0) return rename_refusal(refused);
    ignore_sigio_once();
    if (fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
      // Leases exist only on regular files, so no further look is needed.
      return FileHandle{std::move(fd), name, false};
    }
    const int e = errno;
    if (e == EAGAIN) return err(ErrorCode::kFileOccupied, ft::kFileOccupied);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return err(ft::kInfoFailed);
    if (!S_ISREG(st.st_mode)) return err(code_text(ft::kLockOpenFailed, kWin32AccessDenied));
    // No lease support here (EINVAL, ENOSYS), or a file of another owner
    // without CAP_LEASE (EACCES, EPERM): go on unlocked; the fingerprint and
    // identity checks around the rename still guard it.
    if (e != EINVAL && e != ENOSYS && e != EACCES && e != EPERM) {
      return err(code_text(ft::kLockOpenFailed, win32_code(e)));
    }
    return FileHandle{std::move(fd), name, false};
  }

  Result<HandleFingerprint> handle_fingerprint(const FileHandle& file) override {
    return fingerprint_fd(file.fd.get(), file.is_link, HashStop{});
  }

  Result<std::string> final_dir_path(const DirHandle& dir) override {
    std::string path;
    const int e = final_path_of(dir.fd.get(), path);
    if (e == ENAMETOOLONG) return err(ft::kPathTooLong);
    if (e != 0 && path.empty()) return err(ft::kFinalPathFailed);
    if (e == ENOENT || !is_valid_utf8(path)) return err(fill_text(ft::kPathNotExtended, to_utf8_lossy(path)));
    struct statfs sfs {};
    if (fstatfs(dir.fd.get(), &sfs) != 0) return err(ft::kFinalPathFailed);
    if (is_network_fs(sfs.f_type)) return err(ft::kNetworkPath);
    if (e == ESTALE) return err(fill_text(ft::kPathMalformed, path));
    if (e != 0) return err(ft::kFinalPathFailed);
    return path;
  }

  Status atomic_rename(FileHandle& file, const DirHandle& dir, const std::string& new_name) override {
    if (Status ok = check_target_name(new_name); !ok) return err(fill_text(ft::kTargetNameInvalid, ok.error()));
    // Links are reported by the fingerprint and never renamed.
    if (file.is_link) return err(code_text(ft::kRenameFailed, kWin32AccessDenied));
    if (Result<std::string> path = final_dir_path(dir); !path) return std::move(path).take_error();
    struct stat held {};
    if (fstat(file.fd.get(), &held) != 0) return err(ft::kInfoFailed);
    struct stat named {};
    if (fstatat(dir.fd.get(), file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(held, named)) {
      // The locked file no longer carries its name in this folder.
      return err(code_text(ft::kRenameFailed, kWin32FileNotFound));
    }
    if (before_rename_) {
      if (Status hook = before_rename_(file.name, new_name); !hook) return hook;
    }
    if (renameat2(dir.fd.get(), file.name.c_str(), dir.fd.get(), new_name.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      if (e == EEXIST) return err(ErrorCode::kTargetExists, ft::kTargetExists);
      if (e == EACCES || e == EPERM) return err(ft::kTargetAccessDenied);
      return err(code_text(ft::kRenameFailed, win32_code(e)));
    }
    struct stat moved {};
    if (fstatat(dir.fd.get(), new_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(held, moved)) {
      // Someone swapped the source name between the check and the rename, so
      // another file was moved: put it back without replacing anything.
      (void)renameat2(dir.fd.get(), new_name.c_str(), dir.fd.get(), file.name.c_str(), RENAME_NOREPLACE);
      return err(ft::kRenamedForeignFile);
    }
    file.name = new_name;
    return ok_status();
  }

  bool folds_case(const DirHandle& dir) override {
    struct statfs sfs {};
    if (fstatfs(dir.fd.get(), &sfs) != 0) return true;
    if (is_case_folding_fs(sfs.f_type)) return true;
    // The kernel reads and writes an int here, whatever the ioctl's size says.
    int flags = 0;
    if (ioctl(dir.fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & FS_CASEFOLD_FL) != 0;
  }

  Status sync_dir(const DirHandle& dir) override {
    if (::fsync(dir.fd.get()) != 0) return err(os_error_text(errno));
    return ok_status();
  }

  Result<DirListing> list_regular_files(const std::string& path) override {
    if (path.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) return err(os_error_text(errno));
    DIR* d = fdopendir(fd.get());
    if (d == nullptr) return err(os_error_text(errno));
    fd.release();  // owned by d from here on
    std::unique_ptr<DIR, int (*)(DIR*)> holder(d, closedir);
    const int dfd = dirfd(d);
    DirListing out;
    for (;;) {
      errno = 0;
      struct dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) return err(os_error_text(errno));
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
      struct stat st {};
      // Gone since it was listed, or unreadable: not counted.
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      ++out.regular_files_seen;
      if (!is_valid_utf8(name)) continue;
      out.files.push_back(ListedFile{std::string(name), static_cast<uint64_t>(st.st_size), timespec_to_ms(st.st_mtim)});
    }
    return out;
  }

 private:
  static Result<FileHandle> lock_link(const DirHandle& dir, const std::string& name) {
    UniqueFd fd(open_link_itself(dir.fd.get(), name));
    if (!fd) return err(code_text(ft::kLockOpenFailed, win32_code(errno)));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return err(ft::kInfoFailed);
    // Replaced by something other than a link since the open failed.
    if (!S_ISLNK(st.st_mode)) return err(code_text(ft::kLockOpenFailed, win32_code(ELOOP)));
    if (const int refused = rename_refused(dir, fd.get()); refused != 0) return rename_refusal(refused);
    return FileHandle{std::move(fd), name, true};
  }

  static Error rename_refusal(int e) {
    const ErrorCode code = e == EACCES || e == EPERM ? ErrorCode::kPermissionDenied : ErrorCode::kGeneric;
    return err(code, code_text(ft::kLockOpenFailed, win32_code(e)));
  }

  static Result<FileIdentity> identity_fd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return err(ft::kInfoFailed);
    return recorded_identity(fd, st);
  }

  const BeforeRenameHook before_rename_;
};

}  // namespace

FileOps& native_file_ops() {
  static PosixFileOps ops;
  return ops;
}

std::unique_ptr<FileOps> make_native_file_ops(BeforeRenameHook before_rename) {
  return std::make_unique<PosixFileOps>(std::move(before_rename));
}

}  // namespace brindle
