/*
 * Turns the body of an update manifest into a Manifest, or into an error at the first rule it
 * breaks. Size is checked before parsing, then the general fields, then the entry for this
 * platform, so a manifest with bad general fields is reported as corrupt even if it also lacks the
 * platform. The date helpers work on fixed positions in the text and accept no surrounding
 * characters.
 */
#include "updater/manifest.h"

#include "common/fill_text.h"
#include "common/strict_json.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Call only after `digits` has accepted the same range: neither bounds nor characters are checked
// here.
int num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

Error invalid(const std::string& why) { return err(ErrorCode::kCorrupt, fill_text(kManifestInvalid, why)); }

}  // namespace

// The shortest valid text has 20 characters, 19 for date and time plus `Z`. That length is tested
// before any single character is indexed.
bool is_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
      (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
      !digits(t, 17, 2))
    return false;
  const int month = num(t, 5, 2), day = num(t, 8, 2), hour = num(t, 11, 2), minute = num(t, 14, 2),
            second = num(t, 17, 2);
  // Second 60 is allowed because RFC 3339 permits leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  size_t i = 19;
  if (t[i] == '.') {
    size_t j = i + 1;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == i + 1) return false;
    i = j;
  }
  // A fraction may have used up the text: "2024-01-02T03:04:05.5" has 21 characters and leaves i
  // at 21, so the missing zone is refused here.
  if (i >= t.size()) return false;
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
  if ((t[i] != '+' && t[i] != '-') || !digits(t, i + 1, 2) || i + 3 >= t.size() || t[i + 3] != ':' ||
      !digits(t, i + 4, 2))
    return false;
  // An offset such as "+08:00" takes six characters and must end the text.
  return i + 6 == t.size() && num(t, i + 1, 2) <= 23 && num(t, i + 4, 2) <= 59;
}

Result<Manifest> parse_manifest(std::string_view body) {
  if (body.size() > kManifestMaxBytes) return err(ErrorCode::kTooLarge, kManifestTooLarge);
  auto doc = parse_strict_json(body, 8);
  if (!doc) return invalid(doc.error());
  if (!doc->is_object()) return invalid("not an object");
  Manifest m;
  auto version = json_get_string(*doc, "version");
  if (!version) return invalid(version.error());
  auto parsed = SemVer::parse(*version);
  if (!parsed) return invalid("`version` is not a semantic version");
  m.version = *parsed;
  m.version_text = *version;
  auto notes = json_get_string(*doc, "notes");
  if (!notes) return invalid(notes.error());
  m.notes = *notes;
  auto date = json_get_string(*doc, "pub_date");
  if (!date) return invalid(date.error());
  if (!is_rfc3339(*date)) return invalid("`pub_date` is not an RFC 3339 date-time");
  m.pub_date = *date;
  const auto platforms = doc->find("platforms");
  if (platforms == doc->end()) return invalid("missing field `platforms`");
  if (!platforms->is_object()) return invalid("invalid type for field `platforms`, expected an object");
  const auto entry = platforms->find(kPlatformKey);
  // A separate code lets the caller tell a well-formed manifest without a build for this platform
  // from a damaged one.
  if (entry == platforms->end()) return err(ErrorCode::kNotFound, kManifestNoPlatform);
  if (!entry->is_object()) return invalid("invalid type for field `linux-x86_64`, expected an object");
  auto url = json_get_string(*entry, "url");
  if (!url) return invalid(url.error());
  if (!url->starts_with("https://") || url->size() <= 8) return invalid("`url` is not an https URL");
  m.url = *url;
  auto signature = json_get_string(*entry, "signature");
  if (!signature) return invalid(signature.error());
  // Carried as text only; it is neither decoded nor verified here.
  m.signature = *signature;
  return m;
}

}  // namespace brindle::updater
