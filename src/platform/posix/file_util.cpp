#include "platform/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "common/unique_fd.h"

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

int read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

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

int remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errno;
    std::vector<std::string> names;
    if (const int e = list_folder(sub.get(), names); e != 0) return e;
    for (const auto& n : names)
      if (const int e = remove_tree_at(sub.get(), n); e != 0) return e;
  }
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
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
