#include "platform/rotational_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>

#include "common/unique_fd.h"
#include "platform/file_util.h"

namespace brindle {
namespace {

// What a sysfs flag file says: "1" or "0" with its line end; nullopt when
// the file is missing or holds anything else. Sysfs reports a size of one
// page for every attribute, whatever it holds.
std::optional<bool> read_flag(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  if (read_small_file(fd.get(), 4096, text) != 0) return std::nullopt;
  if (text == "1\n" || text == "1") return true;
  if (text == "0\n" || text == "0") return false;
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool block_device_is_rotational(unsigned major, unsigned minor, const std::string& sysfs_root) {
  // The dev/block entry is a link into the device tree; the kernel resolves
  // the ".." below after it, so it names the folder holding the partition:
  // its disk.
  const std::string device = sysfs_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  if (std::optional<bool> own = read_flag(device + "/queue/rotational")) return *own;
  if (exists(device + "/partition")) return read_flag(device + "/../queue/rotational").value_or(false);
  return false;
}

bool folder_on_rotational_disk(const DirHandle& folder) {
  struct stat st {};
  if (::fstat(folder.fd.get(), &st) != 0) return false;
  return block_device_is_rotational(::major(st.st_dev), ::minor(st.st_dev));
}

}  // namespace brindle
