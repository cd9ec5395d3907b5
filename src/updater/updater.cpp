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

Status Updater::refuse_without_key() const {
  if (auto key = MinisignPublicKey::from_setting(config_.pubkey); !key) return std::move(key).take_error();
  return ok_status();
}

Result<std::optional<UpdateInfo>> Updater::check(const std::atomic<bool>* cancel) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return err(ErrorCode::kBusy, kBusy);
  if (Status s = refuse_without_key(); !s) return std::move(s).take_error();
  const auto current = SemVer::parse(config_.current_version);
  if (!current) return err(ErrorCode::kGeneric, fill_text(kManifestInvalid, "the running version is not valid"));
  auto body = fetch_small(config_.service, config_.service.origin + "/desktop/latest.json", kManifestMaxBytes, cancel);
  if (!body) return std::move(body).take_error();
  auto manifest = parse_manifest(*body);
  if (!manifest) return std::move(manifest).take_error();
  std::lock_guard lock(mu_);
  if (!newer_than(manifest->version, *current)) {
    checked_.reset();
    return std::optional<UpdateInfo>();
  }
  checked_ = *manifest;
  verified_.reset();
  return std::optional<UpdateInfo>(
      UpdateInfo{manifest->version_text, config_.current_version, manifest->pub_date, manifest->notes});
}

Status Updater::download(const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return err(ErrorCode::kBusy, kBusy);
  auto key = MinisignPublicKey::from_setting(config_.pubkey);
  if (!key) return std::move(key).take_error();
  std::optional<Manifest> manifest;
  {
    std::lock_guard lock(mu_);
    manifest = checked_;
  }
  if (!manifest) return err(ErrorCode::kNotFound, kNothingChecked);
  // The signature is read before anything is fetched: a manifest with a
  // damaged or legacy signature costs no download.
  auto sig = MinisignSignature::from_base64(manifest->signature);
  if (!sig) return std::move(sig).take_error();
  auto got = download_to_temp(config_.service, manifest->url, config_.update_dir, config_.max_artefact_bytes,
                              callbacks, cancel);
  if (!got) return std::move(got).take_error();
  const std::optional<std::string_view> version =
      config_.require_signed_version ? std::optional<std::string_view>(manifest->version_text) : std::nullopt;
  if (Status s = verify_signature(*key, *sig, got->digest, version); !s) return s;
  std::lock_guard lock(mu_);
  verified_ = std::move(*got);
  return ok_status();
}

Status Updater::install() {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return err(ErrorCode::kBusy, kBusy);
  if (Status s = refuse_without_key(); !s) return s;
  if (config_.installed_by_package_manager) return err(ErrorCode::kUnsupported, kInstalledCopy);
  std::optional<Downloaded> artefact;
  {
    std::lock_guard lock(mu_);
    if (!verified_) return err(ErrorCode::kNotFound, kNothingDownloaded);
    artefact = std::move(verified_);
    verified_.reset();
  }
  InstallOptions options;
  options.program_relative_path = config_.program_relative_path;
  options.limits = config_.unpack_limits;
  return install_portable(artefact->file.get(), config_.program_dir, options);
}

Status Updater::download_and_install(const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel) {
  if (config_.installed_by_package_manager) return err(ErrorCode::kUnsupported, kInstalledCopy);
  if (Status s = download(callbacks, cancel); !s) return s;
  return install();
}

}  // namespace brindle::updater
