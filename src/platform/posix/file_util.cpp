#include "platform/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/path_text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "platform/file_identity.h"

namespace brindle {

int write_all(int fd, const void* data, size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

int system_fsync(int fd) { return ::fsync(fd); }

int system_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}

}  // namespace

const DurableWriteCalls& system_durable_write_calls() {
  static const DurableWriteCalls calls{&system_fsync, &system_renameat};
  return calls;
}

WriteResult write_temp_file_durably(int dir_fd, const std::string& for_name, std::string_view bytes,
                                    std::string& temp_name, const DurableWriteCalls& calls) {
  using Step = WriteResult::Step;
  // A fresh name per call: overlapping writers never write into one file.
  const std::string tmp = "." + for_name + "." + new_uuid_v4() + ".tmp";
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {Step::kCreateTemp, errno};
  WriteResult failed;
  if (const int e = write_all(fd.get(), bytes.data(), bytes.size()); e != 0) failed = {Step::kWriteTemp, e};
  if (failed.ok() && calls.fsync(fd.get()) != 0) failed = {Step::kSyncTemp, errno};
  if (failed.ok() && ::close(fd.release()) != 0) failed = {Step::kSyncTemp, errno};
  // A temporary file left after each failure would pile up on a full disk.
  if (!failed.ok()) ::unlinkat(dir_fd, tmp.c_str(), 0);
  else temp_name = tmp;
  return failed;
}

WriteResult replace_file_durably(int dir_fd, const std::string& name, std::string_view bytes, FolderFlush flush,
                                 const DurableWriteCalls& calls) {
  using Step = WriteResult::Step;
  std::string tmp;
  if (WriteResult r = write_temp_file_durably(dir_fd, name, bytes, tmp, calls); !r.ok()) return r;
  if (calls.renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return {Step::kRename, e};
  }
  // The rename is only an entry in the folder until the folder is flushed.
  if (flush == FolderFlush::kYes && calls.fsync(dir_fd) != 0) return {Step::kSyncFolder, errno};
  return {};
}

int read_bounded(int fd, size_t max_bytes, std::string& out, const std::function<void()>& between_reads) {
  char buf[65536];
  for (;;) {
    // Never asks for more than one byte past the bound: that byte is enough
    // to know the file went past it, however fast it grows meanwhile.
    const size_t room = out.size() < max_bytes ? max_bytes - out.size() : 0;
    const size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return EFBIG;
    if (between_reads) between_reads();
  }
}

int read_all(int fd, std::string& out) { return read_bounded(fd, out.max_size() - 1, out); }

int list_folder(int dir_fd, std::vector<std::string>& names) {
  // fdopendir takes the descriptor over and reads from its offset: work on a
  // duplicate rewound to the start, so the caller's descriptor is untouched.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return e;
  }
  ::rewinddir(d);
  int result = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      result = errno;
      break;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return result;
}

int read_small_file(int fd, size_t max_bytes, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return EFBIG;
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  return read_bounded(fd, max_bytes, out);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

int open_beneath_by_walk(int dir_fd, std::string_view path, int flags) {
  const auto names = relative_path_names(path);
  if (!names) {
    errno = EXDEV;
    return -1;
  }
  if (names->empty()) return ::openat(dir_fd, ".", flags | O_CLOEXEC);
  UniqueFd here;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string name((*names)[i]);
    const int at = here ? here.get() : dir_fd;
    const bool last = i + 1 == names->size();
    UniqueFd next(::openat(at, name.c_str(), last ? flags | O_NOFOLLOW | O_CLOEXEC : kFolderFlags));
    if (!next) return -1;
    here = std::move(next);
  }
  return here.release();
}

int open_beneath(int dir_fd, std::string_view path, int flags) {
  if (!relative_path_names(path)) {
    errno = EXDEV;
    return -1;
  }
  const std::string text(path.empty() ? "." : path);
  open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, text.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Kernels before 5.6, and sandboxes that filter the call, answer these.
  if (errno == ENOSYS || errno == EPERM) return open_beneath_by_walk(dir_fd, path, flags);
  return -1;
}

int open_folder_checked(int dir_fd, const std::string& name) {
  struct stat found {}, opened {};
  if (::fstatat(dir_fd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(found.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), kFolderFlags));
  if (!fd) return -1;
  if (::fstat(fd.get(), &opened) != 0) return -1;
  if (!same_inode(found, opened)) {
    errno = ESTALE;
    return -1;
  }
  return fd.release();
}

int final_path_of(int fd, std::string& path) {
  path.clear();
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  if (n == 0) return ENOENT;
  if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
  path.assign(buf, static_cast<size_t>(n));
  // A removed file reads as "<its last path> (deleted)", which names
  // something else or nothing.
  if (path.front() != '/' || path.ends_with(" (deleted)")) return ENOENT;
  // The file stays open meanwhile, so its inode number cannot have gone to
  // another file: device and inode tell.
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_inode(held, named)) return ESTALE;
  return 0;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_inode(sa, sb);
}

bool names_file(int dir_fd, const std::string& name, int fd) {
  struct stat named {}, open {};
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         same_inode(named, open);
}

int walk_tree(int folder_fd, const TreeWalk& walk) {
  // One folder of the walk open at a time besides the held one: going down
  // opens the child from its folder, going up opens ".." and checks it
  // against the identity taken while that level was open. Each level keeps
  // only the names it has still to visit, the next one last, and where its
  // own path ends in `path`: the walk holds one path, which grows by a name
  // going down and shrinks by one going up, so what it keeps grows with the
  // depth, not with its square.
  struct Level {
    size_t path_end;                // length of its path in `path`
    WholeIdentity id;               // which folder it is
    std::vector<std::string> left;  // its entries not visited yet
  };
  std::vector<Level> levels;
  std::string path;     // from the held folder to the entry at hand
  UniqueFd open_level;  // the folder of levels.back(); absent for the held one
  auto here = [&] { return open_level ? open_level.get() : folder_fd; };
  auto enter = [&] {
    Level level{path.size(), {}, {}};
    if (const int e = whole_identity_of(here(), level.id); e != 0) return e;
    if (const int e = list_folder(here(), level.left); e != 0) return e;
    std::sort(level.left.begin(), level.left.end(), std::greater<>());
    levels.push_back(std::move(level));
    return 0;
  };
  if (const int e = enter(); e != 0) return e;
  for (;;) {
    Level& level = levels.back();
    if (!level.left.empty()) {
      const std::string name = std::move(level.left.back());
      level.left.pop_back();
      struct stat st {};
      if (::fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      path.resize(level.path_end);
      if (!path.empty()) path += '/';
      path += name;
      const int step = walk.entry(here(), path, name, st);
      if (step == TreeWalk::kStop) return 0;
      if (step > 0) return step;
      if (step != TreeWalk::kInto || !S_ISDIR(st.st_mode)) continue;
      UniqueFd child(::openat(here(), name.c_str(), kFolderFlags));
      if (!child) {
        if (errno == ENOENT) continue;
        return errno;
      }
      open_level = std::move(child);
      if (const int e = enter(); e != 0) return e;
      continue;
    }
    if (levels.size() == 1) return 0;
    path.resize(level.path_end);
    if (walk.before_climb) walk.before_climb(path);
    levels.pop_back();
    // The folder walked is the last name of its path.
    const size_t above_end = levels.back().path_end;
    const std::string walked = path.substr(above_end == 0 ? 0 : above_end + 1);
    path.resize(above_end);
    UniqueFd above(::openat(open_level.get(), "..", kFolderFlags));
    if (!above) return errno;
    WholeIdentity id;
    if (const int e = whole_identity_of(above.get(), id); e != 0) return e;
    if (id != levels.back().id) return ESTALE;
    if (levels.size() == 1) above.reset();  // the held folder's own descriptor serves
    open_level = std::move(above);
    if (walk.left) {
      if (const int e = walk.left(here(), walked); e != 0) return e;
    }
  }
}

int empty_folder(int folder_fd, const std::function<void(const std::string&)>& before_climb) {
  TreeWalk walk;
  walk.entry = [](int dir_fd, const std::string&, const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return TreeWalk::kInto;
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  };
  walk.left = [](int dir_fd, const std::string& name) {
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
  };
  walk.before_climb = before_climb;
  return walk_tree(folder_fd, walk);
}

int remove_tree_at(int dir_fd, const std::string& name, const std::function<void(const std::string&)>& before_climb) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  UniqueFd sub(::openat(dir_fd, name.c_str(), kFolderFlags));
  if (!sub) return errno == ENOENT ? 0 : errno;
  if (const int e = empty_folder(sub.get(), before_climb); e != 0) return e;
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

int remove_held_folder(int parent_fd, const std::string& name, int folder_fd) {
  if (const int e = empty_folder(folder_fd); e != 0) return e;
  errno = 0;  // names_file() leaves it alone when both looks succeed
  if (!names_file(parent_fd, name, folder_fd)) return errno == ENOENT ? 0 : ESTALE;
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

namespace {

int system_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int system_link(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

int system_unlink(int dir, const char* name) { return ::unlinkat(dir, name, 0); }

// The errors by which a file system says it has no RENAME_NOREPLACE
// (NFS, 9p, sshfs and older kernels), as opposed to a real failure.
bool no_replace_unsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }

}  // namespace

const PublishCalls& system_publish_calls() {
  static const PublishCalls calls{&system_rename_noreplace, &system_link, &system_unlink};
  return calls;
}

PublishResult publish_without_replacing(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                        const PublishCalls& calls) {
  if (calls.rename_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
  const int e = errno;
  if (!no_replace_unsupported(e)) return {e, 0};
  if (calls.link(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return {errno, 0};
  if (calls.unlink(from_dir, from.c_str()) != 0 && errno != ENOENT) return {0, errno};
  return {};
}

}  // namespace brindle
