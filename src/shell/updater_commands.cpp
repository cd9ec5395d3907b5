/*
 * Runs the page's updater commands on detached threads and turns the updater's errors into answers
 * that the page can put into words. UpdaterCommands::run sorts out the command and any cancel
 * request on the calling thread. The thread it starts then calls the updater, passes failures
 * through refusal and sends progress through callbacks. Downloads, checks and cancel requests
 * share one atomic flag. After an install, control moves to the GUI thread for the restart, the
 * answer and the quit, in that order.
 */
#include "shell/updater_commands.h"

#include <thread>

#include "updater/minisign.h"

namespace brindle {

const char* update_refusal_reason(const Error& error, bool has_key, bool installed_by_package_manager) {
  // The missing key is tested before the code, so even a network error reads "no_key" in such a
  // build.
  if (!has_key) return kUpdateReasonNoKey;
  switch (error.code) {
    case ErrorCode::kBusy: return kUpdateReasonBusy;
    case ErrorCode::kCancelled: return kUpdateReasonCancelled;
    case ErrorCode::kNetwork:
    case ErrorCode::kTimedOut: return kUpdateReasonNetwork;
    case ErrorCode::kTooLarge: return kUpdateReasonTooLarge;
    case ErrorCode::kNotFound: return kUpdateReasonNotFound;
    case ErrorCode::kBadSignature: return kUpdateReasonSignature;
    case ErrorCode::kCorrupt:
    case ErrorCode::kUnsafeArchive: return kUpdateReasonDamaged;
    // With a key, the updater refuses as unsupported only a copy that the
    // package manager owns.
    case ErrorCode::kUnsupported:
      return installed_by_package_manager ? kUpdateReasonPackageManager : kUpdateReasonFailed;
    default: return kUpdateReasonFailed;
  }
}

UpdaterCommands::UpdaterCommands(updater::Updater& updater, PostEvent post_event, OnGui on_gui, Restart restart,
                                 std::function<void()> quit)
    : updater_(updater),
      post_event_(std::move(post_event)),
      on_gui_(std::move(on_gui)),
      restart_(std::move(restart)),
      quit_(std::move(quit)),
      has_key_(updater::MinisignPublicKey::from_setting(updater.config().pubkey).ok()) {}

// Keeps the original code and packs reason and text into the error's text as JSON. Invalid UTF-8
// in the message is replaced, because a strict dump would throw, and an exception leaving the
// detached thread ends the process.
Error UpdaterCommands::refusal(Error e) const {
  Json j = Json::object();
  j["reason"] = update_refusal_reason(e, has_key_, updater_.config().installed_by_package_manager);
  j["message"] = e.text;
  return Error{e.code, j.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

updater::DownloadCallbacks UpdaterCommands::callbacks() const {
  updater::DownloadCallbacks cb;
  // The lambdas hold their own copy of the poster, so they do not depend on this object.
  PostEvent post = post_event_;
  cb.started = [post](std::optional<uint64_t> length) {
    Json j = Json::object();
    j["event"] = "started";
    j["content_length"] = length ? Json(*length) : Json(nullptr);
    post(kUpdaterProgressEvent, std::move(j));
  };
  cb.chunk = [post](uint64_t n) {
    Json j = Json::object();
    j["event"] = "progress";
    j["chunk_length"] = n;
    post(kUpdaterProgressEvent, std::move(j));
  };
  cb.finished = [post] { post(kUpdaterProgressEvent, Json{{"event", "finished"}}); };
  return cb;
}

bool UpdaterCommands::run(const std::string& cmd, const Json& args, Answer answer) {
  const bool downloads = cmd == "download" || cmd == "download_and_install";
  if (!downloads && cmd != "check" && cmd != "install") return false;
  // The key's presence is tested first because indexing a const object with a missing key is
  // undefined. A value of false falls through and starts a normal download.
  if (downloads && args.is_object() && args.contains("cancel")) {
    const Json& c = args["cancel"];
    if (!c.is_boolean())
      return answer(err(ErrorCode::kInvalidArgument, "invalid args `cancel` for command `" + cmd +
                                                         "`: invalid type: expected a boolean")),
             true;
    if (c.get<bool>()) {
      cancel_->store(true);
      answer(Json(nullptr));
      return true;
    }
  }
  // A cancel request stops what runs now, not a later check or download.
  if (downloads || cmd == "check") cancel_->store(false);

  // The updater outlives every thread: it is never destroyed.
  std::thread([this, cmd, answer = std::move(answer)] {
    const std::atomic<bool>* cancel = cancel_.get();
    if (cmd == "check") {
      auto found = updater_.check(cancel);
      if (!found) return answer(refusal(std::move(found).take_error()));
      return answer(*found ? updater::update_info_json(**found) : Json(nullptr));
    }
    if (cmd == "download") {
      Status s = updater_.download(callbacks(), cancel);
      return answer(s ? Result<Json>(Json(nullptr)) : Result<Json>(refusal(std::move(s).take_error())));
    }
    Status s = ok_status();
    if (cmd == "download_and_install") {
      // A package-managed copy gets install's own refusal before anything is downloaded.
      if (updater_.config().installed_by_package_manager) return answer(refusal(updater_.install().take_error()));
      s = updater_.download(callbacks(), cancel);
      if (!s) return answer(refusal(std::move(s).take_error()));
    }
    s = updater_.install();
    if (!s) return answer(refusal(std::move(s).take_error()));
    on_gui_([this, answer] {
      // A restart error is answered as it is, without the JSON reason of refusal, and the program
      // keeps running because quit is not queued.
      Status started = restart_();
      if (!started) return answer(std::move(started).take_error());
      answer(Json(nullptr));
      // Queued after the answer, so the page hears it before the loop ends.
      on_gui_(quit_);
    });
  }).detach();
  return true;
}

}  // namespace brindle
