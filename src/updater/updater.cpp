/*
 * Runs an update in three steps that hand results on through two fields: check stores the offered
 * manifest in checked_, download turns that into a verified artefact in verified_, and install
 * takes the artefact out and passes it to install_portable. Each step tries busy_ first and gives
 * up at once if another holds it. mu_ is taken only to read or change the two fields, not during a
 * fetch, a signature check or an install.
 */
#include "updater/updater.h"

#include "common/fill_text.h"
#include "updater/minisign.h"
#include "updater/portable_install.h"
#include "updater/semver.h"
#include "updater/updater_texts.h"

namespace brindle::updater {

Json update_info_json(const UpdateInfo& info) {
  Json j = Json::object();
  j["version"] = info.version;
  j["current_version"] = info.current_version;
  j["date"] = info.date;
  j["notes"] = info.notes;
  return j;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

namespace {

// The release a signature was checked for: its version and the signature
// itself, which pins the artefact's bytes. Where it is fetched from may change.
bool same_release(const Manifest& a, const Manifest& b) {
  // Compares the text, not the precedence: 1.2.0+a and 1.2.0+b rank equal in compare() but are
  // different releases here.
  return a.version_text == b.version_text && a.signature == b.signature;
}

// Every refusal on the way from the manifest's signature text to a verified
// artefact is one code, whatever the step that refused.
Error bad_signature(Error e) { return err(ErrorCode::kBadSignature, std::move(e.text)); }

}  // namespace

Result<MinisignPublicKey> Updater::require_key() const { return MinisignPublicKey::from_setting(config_.pubkey); }

Result<std::optional<UpdateInfo>> Updater::check(const std::atomic<bool>* cancel) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return err(ErrorCode::kBusy, kBusy);
  // Only whether a usable key exists matters here; download is the step that uses it.
  if (auto key = require_key(); !key) return std::move(key).take_error();
  const auto current = SemVer::parse(config_.current_version);
  if (!current) return err(ErrorCode::kGeneric, fill_text(kManifestInvalid, "the running version is not valid"));
  auto body = fetch_small(config_.service, config_.service.origin + "/desktop/latest.json", kManifestMaxBytes,
                          config_.check_time_limit, cancel);
  if (!body) return std::move(body).take_error();
  auto manifest = parse_manifest(*body);
  if (!manifest) return std::move(manifest).take_error();
  std::lock_guard lock(mu_);
  // Equal counts as not newer, so a running 1.4.0 that is offered 1.4.0+5 has no update.
  if (!newer_than(manifest->version, *current)) {
    checked_.reset();
    verified_.reset();
    return std::optional<UpdateInfo>();
  }
  checked_ = *manifest;
  // A download survives a repeated check of the same release, even when its URL changed.
  if (verified_ && !same_release(verified_->manifest, *manifest)) verified_.reset();
  return std::optional<UpdateInfo>(
      UpdateInfo{manifest->version_text, config_.current_version, manifest->pub_date, manifest->notes});
}

Status Updater::download(const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return err(ErrorCode::kBusy, kBusy);
  auto key = require_key();
  if (!key) return std::move(key).take_error();
  std::optional<Manifest> manifest;
  {
    // Works on a copy so that mu_ is free during the download; busy_ keeps check from replacing
    // checked_ meanwhile.
    std::lock_guard lock(mu_);
    manifest = checked_;
  }
  if (!manifest) return err(ErrorCode::kNotFound, kNothingChecked);
  // The signature is read before anything is fetched: a manifest with a
  // damaged or legacy signature costs no download.
  auto sig = MinisignSignature::from_base64(manifest->signature);
  if (!sig) return bad_signature(std::move(sig).take_error());
  auto got = download_to_temp(config_.service, manifest->url, config_.update_dir, config_.max_artefact_bytes,
                              callbacks, cancel);
  if (!got) return std::move(got).take_error();
  // A view into manifest->version_text, so manifest may be moved only after the signature check.
  const std::optional<std::string_view> version =
      config_.require_signed_version ? std::optional<std::string_view>(manifest->version_text) : std::nullopt;
  if (Status s = verify_signature(*key, *sig, got->digest, version); !s) return bad_signature(std::move(s).take_error());
  std::lock_guard lock(mu_);
  // Reached only on success; a failed download leaves an earlier verified_ in place.
  verified_ = Verified{std::move(*manifest), std::move(*got)};
  return ok_status();
}

Status Updater::install() {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return err(ErrorCode::kBusy, kBusy);
  if (auto key = require_key(); !key) return std::move(key).take_error();
  if (config_.installed_by_package_manager) return err(ErrorCode::kUnsupported, kInstalledCopy);
  std::optional<Verified> verified;
  {
    std::lock_guard lock(mu_);
    if (!verified_) return err(ErrorCode::kNotFound, kNothingDownloaded);
    // Moving from an optional leaves it engaged, hence the reset. The artefact is used up even if
    // installing fails, and a retry needs a new download.
    verified = std::move(verified_);
    verified_.reset();
  }
  InstallOptions options;
  options.program_relative_path = config_.program_relative_path;
  options.limits = config_.unpack_limits;
  options.record_dir = config_.update_dir;
  return install_portable(verified->artefact.file.get(), config_.program_dir, options);
}

Status Updater::download_and_install(const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel) {
  // Asked before download so that a refused copy fetches nothing. busy_ is not taken here because
  // download and install each lock it themselves; another operation may run between the two.
  if (config_.installed_by_package_manager) return err(ErrorCode::kUnsupported, kInstalledCopy);
  if (Status s = download(callbacks, cancel); !s) return s;
  return install();
}

}  // namespace brindle::updater
