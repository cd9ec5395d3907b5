/*
 * Hands arguments, results and errors through unchanged and keeps no state but a reference to the
 * inner object. Calls the inner object makes on itself do not come back through this wrapper: with
 * PosixFileOps inside, overriding final_dir_path leaves the check within atomic_rename as it was.
 * A simulated failure therefore belongs on the operation the caller invokes.
 */
#pragma once
// A FileOps that passes every call to another one. Tests derive from it and
// override only the operations whose failures they simulate.
#include "platform/file_ops.h"

namespace brindle {

class ForwardingFileOps : public FileOps {
 public:
  // inner must outlive this object; the default is a function-local static, shared by the wrappers
  // built without an argument.
  explicit ForwardingFileOps(FileOps& inner = native_file_ops()) : inner_(inner) {}

  Result<DirHandle> open_root_dir(const std::string& path) override { return inner_.open_root_dir(path); }
  Result<FileIdentity> handle_identity(const DirHandle& dir) override { return inner_.handle_identity(dir); }
  Result<FileIdentity> handle_identity(const FileHandle& file) override { return inner_.handle_identity(file); }
  using FileOps::probe_name;
  // The using line above keeps the base overloads callable, which this override would otherwise
  // hide.
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    return inner_.probe_name(dir, name, stop);
  }
  bool name_exists(const DirHandle& dir, const std::string& name) override { return inner_.name_exists(dir, name); }
  Result<FileHandle> lock_open(const DirHandle& dir, const std::string& name) override {
    return inner_.lock_open(dir, name);
  }
  Result<HandleFingerprint> handle_fingerprint(const FileHandle& file) override {
    return inner_.handle_fingerprint(file);
  }
  Result<std::string> final_dir_path(const DirHandle& dir) override { return inner_.final_dir_path(dir); }
  Status atomic_rename(FileHandle& file, const DirHandle& dir, const std::string& new_name) override {
    return inner_.atomic_rename(file, dir, new_name);
  }
  bool folds_case(const DirHandle& dir) override { return inner_.folds_case(dir); }
  Status sync_dir(const DirHandle& dir) override { return inner_.sync_dir(dir); }
  Result<DirListing> list_regular_files(const std::string& path) override {
    return inner_.list_regular_files(path);
  }

 protected:
  FileOps& inner_;
};

}  // namespace brindle
