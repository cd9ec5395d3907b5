/*
 * Creates a uniquely named folder when the object is built and deletes the whole tree when it is
 * destroyed; in between, the helpers resolve names against one stored canonical path.
 */
#pragma once
// A real folder under the system's temp dir, removed with everything in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brindle::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    // Symbolic links are resolved here, so paths that a test compares still match where the temp
    // dir itself is a link.
    path_ = std::filesystem::canonical(made);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload is needed because an exception leaving a destructor would end the
    // test program.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::string& name, const std::string& content = "x") const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat((path_ / name).c_str(), &st) == 0;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brindle::testing
