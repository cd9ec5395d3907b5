#pragma once
// The update manifest served at "<service origin>/desktop/latest.json":
//   {"version": semver, "notes": text, "pub_date": RFC 3339,
//    "platforms": {"linux-x86_64": {"url": https URL,
//                                   "signature": Base64 of a .minisig file}}}
// Unknown keys are ignored; duplicates, wrong types and missing fields are
// refused. Other platforms' entries are not read.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/semver.h"

namespace brindle::updater {

inline constexpr size_t kManifestMaxBytes = 1 << 20;
inline constexpr const char* kPlatformKey = "linux-x86_64";

struct Manifest {
  SemVer version;
  std::string version_text;  // as served, for messages and the signature check
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64, decoded only when verifying
};

Result<Manifest> parse_manifest(std::string_view body);

// RFC 3339 date-time: "2026-12-17T11:00:00Z", fraction and offset optional
// as the standard allows.
bool is_rfc3339(std::string_view text);

}  // namespace brindle::updater
