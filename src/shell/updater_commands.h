#pragma once
// The page's updater commands ("plugin:updater|check", "|download",
// "|install", "|download_and_install"). Each runs the updater on a thread of
// its own and answers from there; the GUI thread never waits.
//
// - check: null, or {"version","current_version","date","notes"}.
// - download, download_and_install: progress reaches the page as the event
//   kUpdaterProgressEvent with {"event":"started","content_length":N|null},
//   {"event":"progress","chunk_length":N} and {"event":"finished"}. Called
//   with {"cancel":true}, either command stops the running download or check
//   instead and answers null at once; that one then fails as cancelled.
// - install, download_and_install: once installed, `restart` (GUI thread)
//   starts the new version; its error is the command's answer.
// A refusal is the compact JSON text {"reason":R,"message":M}: R is one of
// the kUpdateReason* names, for the page to word in its language, M the
// updater's own text. R follows from the refusal's code alone.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "updater/updater.h"

namespace brindle {

inline constexpr const char* kUpdaterProgressEvent = "updater://progress";

inline constexpr const char* kUpdateReasonNoKey = "no_key";
inline constexpr const char* kUpdateReasonPackageManager = "package_manager";
inline constexpr const char* kUpdateReasonSignature = "signature";
inline constexpr const char* kUpdateReasonDamaged = "damaged";
inline constexpr const char* kUpdateReasonNetwork = "network";
inline constexpr const char* kUpdateReasonTooLarge = "too_large";
inline constexpr const char* kUpdateReasonCancelled = "cancelled";
inline constexpr const char* kUpdateReasonBusy = "busy";
inline constexpr const char* kUpdateReasonNotFound = "not_found";
inline constexpr const char* kUpdateReasonFailed = "failed";

// The refusal's reason name, from its code (any code of a build without a
// key is "no_key").
const char* update_refusal_reason(const Error& error, bool has_key, bool installed_by_package_manager);

class UpdaterCommands {
 public:
  using Answer = std::function<void(Result<Json>)>;
  using PostEvent = std::function<void(std::string name, Json payload)>;
  // Runs `fn` on the GUI thread.
  using OnGui = std::function<void(std::function<void()> fn)>;
  // Starts the installed version; called on the GUI thread. On success the
  // command answers, then `quit` ends the event loop.
  using Restart = std::function<Status()>;

  UpdaterCommands(updater::Updater& updater, PostEvent post_event, OnGui on_gui, Restart restart,
                  std::function<void()> quit);

  // `cmd` is the part after "plugin:updater|". False: not an updater command.
  bool run(const std::string& cmd, const Json& args, Answer answer);

 private:
  Error refusal(Error e) const;
  updater::DownloadCallbacks callbacks() const;

  updater::Updater& updater_;
  PostEvent post_event_;
  OnGui on_gui_;
  Restart restart_;
  std::function<void()> quit_;
  bool has_key_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace brindle
