#pragma once
// Install detection: whether this copy was installed by the installer or runs
// as a portable copy, from evidence beside the executable and in the uninstall
// registry. Only reads; never fails.
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

inline constexpr const char* kEvidenceUninstaller = "uninstall.exe in app dir";
inline constexpr const char* kEvidenceRegistryPrefix = "registry uninstall key: ";
inline constexpr const char* kEvidenceNone = "no nsis evidence; conservative portable";
// Linux: a copy that the system's package manager placed, which only the
// package manager may replace.
inline constexpr const char* kEvidenceSystemPrefix = "system location: ";
inline constexpr const char* kEvidencePackagePrefix = "package manager: ";

// kPackageManaged: placed by an installer or the system's package manager,
// which alone may replace it (the page reads it as "installed").
enum class InstallKind { kPackageManaged, kPortable };

struct UpdateContext {
  InstallKind kind = InstallKind::kPortable;
  std::string exe_dir;   // UTF-8, invalid sequences replaced; empty when unknown
  std::string evidence;  // one of the kEvidence* texts (registry: prefix + display name)
  bool supported = true;
};

// "installed" or "portable".
const char* install_kind_text(InstallKind kind);

enum class RegistryHive { kCurrentUser, kLocalMachine };

// The three text values of one uninstall entry; a value that is missing,
// unreadable or not text is empty.
struct UninstallEntry {
  std::string display_name;
  std::string install_location;
  std::string uninstall_string;
};

// Looks up "Software\Microsoft\Windows\CurrentVersion\Uninstall\<name>" in a
// hive. nullopt: the key is absent or cannot be opened.
class UninstallRegistry {
 public:
  virtual ~UninstallRegistry() = default;
  virtual std::optional<UninstallEntry> read_entry(RegistryHive hive, std::string_view name) const = 0;
};

// The registry of a system that has none: every probe finds no entry.
class NoUninstallRegistry final : public UninstallRegistry {
 public:
  std::optional<UninstallEntry> read_entry(RegistryHive, std::string_view) const override {
    return std::nullopt;
  }
};

// Which installed package owns a file, from the system's package database.
class PackageDatabase {
 public:
  virtual ~PackageDatabase() = default;
  // The owning package's name, or nullopt when none owns `path`.
  virtual std::optional<std::string> owner_of(std::string_view path) const = 0;
};

// dpkg's database: the file lists under /var/lib/dpkg/info (or `info_dir`).
class DpkgDatabase final : public PackageDatabase {
 public:
  explicit DpkgDatabase(std::string info_dir = "/var/lib/dpkg/info") : info_dir_(std::move(info_dir)) {}
  std::optional<std::string> owner_of(std::string_view path) const override;

 private:
  std::string info_dir_;
};

// Detection for an executable at `exe_path` (nullopt: unknown). The folder is
// probed for a regular file "uninstall.exe" (links followed), then `registry`
// for the candidate entries; then the Linux rules: an executable under /usr
// (evidence "system location: /usr"), or one that `packages` says a package
// owns (evidence "package manager: <package>"), is installed.
UpdateContext detect_install(const std::optional<std::string>& exe_path, const UninstallRegistry& registry,
                             const PackageDatabase& packages);

// Whether a package could own the file at `path`, by where it lies. False
// only for an absolute path, free of "." and ".." names, inside a folder that
// no package installs into: /home, /root, /tmp, /var/tmp, /dev/shm, /run/user,
// or the user's home folder `home` when that is absolute, clean, and not
// inside a folder packages install into ("/", /usr, /etc, /opt, /var, /srv,
// /boot, /bin, /sbin, /lib*). The path is compared as text, name by name;
// nothing is read from the disk.
bool package_may_own(std::string_view path, std::string_view home);

// Detection for the running executable (/proc/self/exe) with this system's
// registry and package database; the package database is asked only when
// package_may_own(executable, $HOME). Reading the database can take a while
// on a cold start, so the answer is computed once per process, by the first
// caller, and kept: a caller that comes meanwhile waits for it. The running
// executable does not move while the process runs.
UpdateContext update_context();

// Whether the registry value designates folder `dir`, by Windows path rules:
// a value whose last name has an extension stands for its parent; prefixes
// (drive, extended-length, UNC, device), rootedness and names are compared,
// drive letters without regard to case, names exactly; "/" and "\" both
// separate (only "\" after an extended-length prefix); empty and "." names are
// dropped. The value is neither unquoted nor expanded.
bool path_matches_dir(std::string_view dir, std::string_view value);

}  // namespace brindle
