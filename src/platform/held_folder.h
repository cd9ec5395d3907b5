#pragma once
// A folder held open, so that everything below it is reached by single names
// relative to the descriptor (openat, mkdirat, unlinkat with O_NOFOLLOW),
// never by joining path strings again.
//
// Only a top folder is opened by path, following links on the way (the user
// may have put it elsewhere through a link). Every folder below it comes
// from open_child or make_child, which never follow a link: a link found
// where a folder was expected fails the open (ENOTDIR), so nothing is read,
// written or deleted through it.
//
// A folder that could not be opened is still a value: it keeps the errno of
// the attempt, and every operation through it fails with that errno (ENOENT
// and ENOTDIR read as "not there"). Copies share the descriptor, which closes
// with the last copy; the descriptor is only ever read, so copies may live on
// several threads.
#include <errno.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/fingerprint.h"
#include "common/unique_fd.h"

namespace brindle {

class HeldFolder {
 public:
  HeldFolder() = default;  // not open (EBADF)

  // Opens the folder at `path`, following links. Implicit so that a caller
  // that only holds a path (a test, a tool) can hand it where a folder is
  // wanted; the program itself opens only its top folders this way.
  HeldFolder(const std::filesystem::path& path);

  // The folder `name` inside this one, as open_folder_checked() opens it: a
  // link under that name is refused (ENOTDIR), and so is a name swapped
  // between the look and the open (ESTALE).
  HeldFolder open_child(const std::string& name) const;
  // The same, making the folder first when nothing has that name.
  HeldFolder make_child(const std::string& name) const;

  bool ok() const { return fd_ != nullptr; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  int error() const { return error_; }  // 0 when open
  // The path it was reached by, for texts and tests; nothing opens it again.
  const std::filesystem::path& path() const { return path_; }
  // The same folder on disk as `other` (device and inode); false when either
  // is not open. A folder held open cannot have its inode reused.
  bool same_folder(const HeldFolder& other) const;
  // Device, inode and inode generation (FileIdentity); nullopt when not open
  // or when they cannot be read.
  std::optional<FileIdentity> identity() const;

 private:
  HeldFolder(UniqueFd fd, int error, std::filesystem::path path);

  std::shared_ptr<const UniqueFd> fd_;
  int error_ = EBADF;
  std::filesystem::path path_;
};

}  // namespace brindle
