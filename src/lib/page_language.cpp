/*
 * Keeps one locale code in a file of the settings folder and reads it back. Writing checks the
 * code before touching the disk; reading checks the bytes again, since the file may hold anything,
 * and turns each failure into nullopt. The two command entries wrap these functions, each with its
 * own copy of the HeldFolder.
 */
#include "lib/page_language.h"

#include <fcntl.h>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "platform/file_util.h"
#include "update_support/locale.h"

namespace brindle {

namespace {

inline constexpr const char* kKeepFailedText = "the chosen language could not be kept: {}";

// Longer than every supported code: a longer file is not one of them.
constexpr size_t kMaxKeptBytes = 16;

}  // namespace

Status keep_page_language(const HeldFolder& settings, const std::string& code) {
  // Comes before the folder check, so an unsupported code gets its argument error even when the
  // folder is unusable.
  if (!is_supported_locale(code)) return err(ErrorCode::kInvalidArgument, fill_text(kUnsupportedLocaleText, code));
  if (!settings.ok()) return err(ErrorCode::kIo, fill_text(kKeepFailedText, os_error_text(settings.error())));
  // The bare code is written, with no newline, because the reader accepts the file's whole content
  // only as an exact code.
  const WriteResult r = replace_file_durably(settings.fd(), kKeptLanguageFileName, code);
  if (!r.ok()) return err(ErrorCode::kIo, fill_text(kKeepFailedText, os_error_text(r.error)));
  return ok_status();
}

std::optional<std::string> kept_page_language(const HeldFolder& settings) {
  if (!settings.ok()) return std::nullopt;
  // O_NONBLOCK: a FIFO planted under the name must not hold the call.
  UniqueFd fd(::openat(settings.fd(), kKeptLanguageFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string bytes;
  if (read_small_file(fd.get(), kMaxKeptBytes, bytes) != 0 || !is_supported_locale(bytes)) return std::nullopt;
  return bytes;
}

std::vector<CommandEntry> page_language_command_entries(HeldFolder settings) {
  return {
      {"app_keep_language", CommandMode::kAsync,
       [settings](CommandCall& c) -> Result<Json> {
         auto locale = c.args.text("locale");
         if (!locale) return std::move(locale).take_error();
         if (Status st = keep_page_language(settings, *locale); !st) return std::move(st).take_error();
         return Json(nullptr);
       }},
      {"app_kept_language", CommandMode::kAsync,
       [settings](CommandCall&) -> Result<Json> {
         const auto code = kept_page_language(settings);
         // Null covers both no choice and an unreadable one; the page cannot tell them apart.
         return code ? Json(*code) : Json(nullptr);
       }},
  };
}

}  // namespace brindle
