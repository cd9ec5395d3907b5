/*
 * Message templates for the errors the updater returns, some used as they stand and others filled
 * through fill_text. Placeholders carry no names, so the arguments at each call must match them in
 * number and order. Changing a placeholder means changing its callers too.
 */
#pragma once
// The updater's own texts (English, like the other network-facing modules).
// "{}" placeholders are filled by fill_text.

namespace brindle::updater {

inline constexpr const char* kNoPublicKey =
    "updater: this build carries no update key, so no update can be verified or installed";
inline constexpr const char* kBadPublicKey = "updater: the update key of this build is not a valid minisign public key";
// Updater::download replaces the code of a signature refusal with kBadSignature but keeps its
// text, so the wording is what tells one cause from another.
inline constexpr const char* kBadSignature = "updater: the update signature is not a valid minisign signature";
inline constexpr const char* kLegacySignature =
    "updater: the update is signed without pre-hashing; only pre-hashed signatures are accepted";
inline constexpr const char* kKeyIdMismatch = "updater: the update was signed with another key";
inline constexpr const char* kSignatureMismatch = "updater: the update's signature does not match its contents";
inline constexpr const char* kTrustedCommentMismatch = "updater: the signature's trusted comment is not authentic";
inline constexpr const char* kVersionNotSigned = "updater: the signature does not name version {}";

// Also used by check when the running program's own version does not parse; the reason then reads
// "the running version is not valid".
inline constexpr const char* kManifestInvalid = "updater: the update manifest is invalid: {}";
// The figure is written out, so it has to agree with kManifestMaxBytes, the limit check passes to
// fetch_small.
inline constexpr const char* kManifestTooLarge = "updater: the update manifest is larger than 1 MiB";
inline constexpr const char* kManifestNoPlatform = "updater: the update manifest has no build for linux-x86_64";

}  // namespace brindle::updater

namespace brindle::updater {

// The reason may itself be a filled text, as with "{} carries data", which gets the entry's name
// first.
inline constexpr const char* kTarDamaged = "updater: the update archive is damaged: {}";
// For a refused symbolic link this names the link entry, not its target.
inline constexpr const char* kTarUnsafeEntry = "updater: the update archive holds an unsafe entry: {}";
// Covers the entry count, folder depth and name length as well as total bytes, so a small archive
// can get it too.
inline constexpr const char* kTarTooLarge = "updater: the update archive is larger than allowed";
// Takes the entry's name, then the system's error text; the name is "." when syncing the
// destination folder itself fails.
inline constexpr const char* kTarWriteFailed = "updater: unpacking the update failed at {}: {}";

}  // namespace brindle::updater

namespace brindle::updater {

inline constexpr const char* kNoProgramInUpdate = "updater: the update does not contain the program";
inline constexpr const char* kForeignEntry =
    "updater: the program folder holds {}, which the update does not contain; the folder is not replaced, so "
    "that nothing in it is lost";
inline constexpr const char* kInstallFailed = "updater: installing the update failed: {}";

}  // namespace brindle::updater

namespace brindle::updater {

inline constexpr const char* kFetchFailed = "updater: could not reach the update service: {}";
inline constexpr const char* kFetchStatus = "updater: the update service answered HTTP {}";
inline constexpr const char* kDownloadTooLarge = "updater: the update is larger than {} bytes";
inline constexpr const char* kDownloadLongerThanDeclared = "updater: the update is larger than the service declared";
inline constexpr const char* kDownloadCancelled = "updater: the download was cancelled";
inline constexpr const char* kUpdateFolderFailed = "updater: the update folder cannot be used: {}";
// Also the answer to a download after a check that found nothing newer, since that check clears
// checked_.
inline constexpr const char* kNothingChecked = "updater: no update has been found yet; check for updates first";
// Also returned after an install attempt, which uses up the artefact, or after a check that
// dropped it.
inline constexpr const char* kNothingDownloaded = "updater: no verified update has been downloaded yet";
// Returned by install and download_and_install; check does not refuse such a copy.
inline constexpr const char* kInstalledCopy =
    "updater: this copy was installed by the system's package manager; update it through the package manager";
inline constexpr const char* kBusy = "updater: an update is already being checked, downloaded or installed";

}  // namespace brindle::updater

namespace brindle::updater {

// The placeholder sits in brackets in mid-sentence, so its filling should be a short phrase
// without a full stop.
inline constexpr const char* kNoReleaseList =
    "updater: this copy has no list of the files its release ships ({}), so files of your own in its folder "
    "cannot be told from the program's; the folder is not replaced, so that nothing in it is lost";
inline constexpr const char* kForeignPrevious =
    "updater: {} is in the way and was not made by the updater; it is left as it is and the update is not "
    "installed. Move it elsewhere, then install again";
inline constexpr const char* kCheckCancelled = "updater: the check for updates was cancelled";

}  // namespace brindle::updater
