/*
 * Opens folders one name at a time and carries a failed open along as a value. The first errno
 * passes through each later open_child or make_child while path_ still grows, so a chain of calls
 * can be checked once at its end. Each constructor sets error_ to 0 only when it holds a
 * descriptor.
 */
#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file_ops.h"
#include "platform/file_util.h"

namespace brindle {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

// fd_ is declared before error_, so it is already set when error_ tests it.
HeldFolder::HeldFolder(UniqueFd fd, int error, std::filesystem::path path)
    : fd_(fd ? std::make_shared<const UniqueFd>(std::move(fd)) : nullptr),
      error_(fd_ ? 0 : error),
      path_(std::move(path)) {}

HeldFolder::HeldFolder(const std::filesystem::path& path) : path_(path) {
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) {
    error_ = errno;
    return;
  }
  fd_ = std::make_shared<const UniqueFd>(std::move(fd));
  error_ = 0;
}

HeldFolder HeldFolder::open_child(const std::string& name) const {
  if (!ok()) return HeldFolder(UniqueFd(), error_, path_ / name);
  UniqueFd fd(open_folder_checked(fd_->get(), name));
  // Read errno before building the path, which may allocate and change it.
  const int e = fd ? 0 : errno;
  return HeldFolder(std::move(fd), e, path_ / name);
}

HeldFolder HeldFolder::make_child(const std::string& name) const {
  if (ok() && ::mkdirat(fd_->get(), name.c_str(), 0777) != 0) {
    const int e = errno;
    // Whatever holds the name already, a link included, is left to open_child.
    if (e != EEXIST) return HeldFolder(UniqueFd(), e, path_ / name);
  }
  return open_child(name);
}

bool HeldFolder::same_folder(const HeldFolder& other) const {
  return ok() && other.ok() && same_file(fd(), other.fd());
}

std::optional<FileIdentity> HeldFolder::identity() const {
  if (!ok()) return std::nullopt;
  // DirHandle closes the descriptor it owns, so it gets a duplicate and the shared one stays open.
  DirHandle held{UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0)), std::nullopt};
  if (!held.fd) return std::nullopt;
  auto id = native_file_ops().handle_identity(held);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace brindle
