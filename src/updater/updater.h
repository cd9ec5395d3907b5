#pragma once
// The signed updater: looks up the manifest, downloads and verifies the
// artefact, installs it over a portable copy.
//
// Invariants:
// - Nothing downloaded is opened, unpacked or run before its signature has
//   verified against the build's key; an artefact is kept only as an unnamed
//   file once verified, so nothing unverified ever has a name on disk.
// - Without a key in the build every check, download and install is refused.
// - A copy installed by the system's package manager is never replaced:
//   `check` still reports the new version, `install` refuses.
// - At most one operation runs at a time; a second one is refused at once.
// - A verified artefact is installed only while the service still offers it:
//   a check that completes without offering the same release (no update, or
//   another one) drops it. A check that fails keeps it.
// - A check ends within `check_time_limit`, and at a cancel request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/service_config.h"
#include "updater/fetch.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/tarball.h"

namespace brindle::updater {

inline constexpr uint64_t kMaxArtefactBytes = uint64_t{512} << 20;
inline constexpr std::chrono::milliseconds kCheckTimeLimit{30000};

struct UpdaterConfig {
  ServiceConfig service;
  std::string pubkey;  // Base64 of a minisign public-key file; empty: no updates
  bool require_signed_version = true;
  std::string current_version;  // the running program's version
  // The folder the tarball replaces and the program file inside it.
  std::string program_dir;
  std::string program_relative_path;
  bool installed_by_package_manager = false;
  std::string update_dir;  // where downloads are streamed
  uint64_t max_artefact_bytes = kMaxArtefactBytes;
  std::chrono::milliseconds check_time_limit = kCheckTimeLimit;
  UnpackLimits unpack_limits;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
};

// {"version","current_version","date","notes"} in this order.
Json update_info_json(const UpdateInfo& info);

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // The newer version the service offers, or nullopt when there is none.
  // kTimedOut after check_time_limit; kCancelled once `cancel` is set.
  Result<std::optional<UpdateInfo>> check(const std::atomic<bool>* cancel = nullptr);
  // Downloads and verifies the update found by the last check. A signature
  // that is damaged, legacy, of another key or not over these bytes and this
  // version is kBadSignature.
  Status download(const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel = nullptr);
  // Installs the downloaded, verified update into the program folder. The
  // caller restarts the program afterwards.
  Status install();
  Status download_and_install(const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel = nullptr);

  const UpdaterConfig& config() const { return config_; }

 private:
  // The build's key; an error when the build carries none or a broken one.
  Result<MinisignPublicKey> require_key() const;

  // A downloaded artefact and the manifest its signature was checked against.
  struct Verified {
    Manifest manifest;
    Downloaded artefact;
  };

  const UpdaterConfig config_;
  std::mutex busy_;  // held for a whole operation; try_lock refuses a second
  std::mutex mu_;    // guards the two fields below, briefly
  std::optional<Manifest> checked_;
  std::optional<Verified> verified_;
};

}  // namespace brindle::updater
