/*
 * Writes files handed over by the page to a place the user picks and reports the outcome as JSON.
 * Both commands take the same path: validate, ask, write, convert the result. A refusal before
 * writing comes back as an error, a dismissed dialog as a cancelled result, and a failed write as
 * an entry beside the saved ones. Validation and writing run inside a wrapper that turns a thrown
 * exception into an error.
 */
#include "toolbox/save_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "common/fill_text.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/file_util.h"
#include "toolbox/output_writer.h"
#include "toolbox/toolbox_texts.h"
#include "update_support/locale.h"

namespace brindle {

namespace t = toolbox_text;

namespace {

Json cancelled_json() { return save_result_to_json(SaveOutputsResult{true, {}, {}, std::nullopt}); }

// The folder's canonical absolute path (links resolved), from its open
// descriptor; nullopt when it cannot be opened or named.
std::optional<std::string> canonical_folder(const std::string& path) {
  // O_PATH needs no read permission on the folder itself, and O_DIRECTORY makes the open fail when
  // the path names something else, such as a regular file.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string canonical;
  if (final_path_of(fd.get(), canonical) != 0) return std::nullopt;
  return canonical;
}

// Runs a blocking step; an escaping exception is the "internal error".
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return err(ErrorCode::kGeneric, t::kInternalError);
  }
}

}  // namespace

Json save_result_to_json(const SaveOutputsResult& r) {
  Json j = Json::object();
  j["cancelled"] = r.cancelled;
  j["saved"] = Json::array();
  for (const auto& s : r.saved) j["saved"].push_back(to_utf8_lossy(s));
  j["failed"] = Json::array();
  for (const auto& f : r.failed) {
    Json e = Json::object();
    e["name"] = f.name;
    e["error"] = f.error;
    j["failed"].push_back(std::move(e));
  }
  j["directory"] = r.directory ? Json(to_utf8_lossy(*r.directory)) : Json(nullptr);
  return j;
}

SaveOutputsResult save_outputs_blocking(const std::vector<ValidatedOutput>& files, const std::string& folder) {
  SaveOutputsResult r;
  for (const auto& f : files) {
    // A failure does not stop the loop: if the second of three writes fails, two entries land in
    // `saved` and one in `failed`.
    auto written = write_output_file(folder, f.name, f.content);
    if (written) {
      r.saved.push_back(std::move(*written));
    } else {
      r.failed.push_back(SaveFailure{f.name, written.error()});
    }
  }
  r.directory = folder;
  return r;
}

Result<SaveOutputsResult> save_output_blocking(const std::string& path, const std::string& bytes) {
  // A bare name has no folder; a path ending in "/" (or the root) has no
  // name, and neither has one ending in "/." or "/..": those name a folder.
  const auto parts = split_last_name(path);
  if (!parts || parts->name.empty() || parts->name == "." || parts->name == "..")
    return err(ErrorCode::kInvalidArgument, t::kInvalidSaveTarget);
  auto canonical = canonical_folder(parts->parent);
  if (!canonical) return err(ErrorCode::kInvalidArgument, t::kInvalidSaveTarget);
  // The converted name is the one both checked and written. The batch validation does not cover
  // it, because the dialog's answer may differ from the name that was suggested.
  const std::string name = to_utf8_lossy(parts->name);
  if (auto ok = check_output_name(name); !ok)
    return err(ErrorCode::kInvalidArgument, fill_text(t::kInvalidNameTemplate, ok.error()));
  SaveOutputsResult r;
  auto written = write_output_file(*canonical, name, bytes);
  if (written) {
    r.saved.push_back(std::move(*written));
  } else {
    r.failed.push_back(SaveFailure{name, written.error()});
  }
  r.directory = *canonical;
  return r;
}

Result<Json> cmd_toolbox_save_outputs(FolderPicker& picker, const std::vector<NativeOutput>& files) {
  auto validated = guarded([&] { return validate_output_batch(files); });
  if (!validated) return std::move(validated).take_error();
  auto answer = picker.pick_folder(save_folder_dialog_title());
  if (!answer) return err(ErrorCode::kChannelClosed, t::kDialogChannelClosed);
  // The answer has two layers: an empty outer one means the dialog could not reply, an empty inner
  // one means the user chose nothing, which is a normal result.
  if (!*answer) return cancelled_json();
  // The return type is spelled out because save_outputs_blocking returns a plain struct, while
  // guarded must be able to return an error through the same type.
  auto saved = guarded([&]() -> Result<SaveOutputsResult> { return save_outputs_blocking(*validated, **answer); });
  if (!saved) return std::move(saved).take_error();
  return save_result_to_json(*saved);
}

Result<Json> cmd_toolbox_save_output(SaveDialog* dialog, const NativeOutput& file) {
  auto validated = guarded([&] { return validate_output_batch({file}); });
  if (!validated) return std::move(validated).take_error();
  // Tested after validation, so a bad file is reported as such even when there is no dialog.
  if (dialog == nullptr) return err(ErrorCode::kChannelClosed, t::kDialogChannelClosed);
  const ValidatedOutput& out = validated->front();
  auto answer = dialog->save_file(save_file_dialog_title(), out.name);
  if (!answer) return err(ErrorCode::kChannelClosed, t::kDialogChannelClosed);
  if (!*answer) return cancelled_json();
  // Only the content comes from the validated output here; its name served as the dialog's
  // suggestion.
  auto saved = guarded([&] { return save_output_blocking(**answer, out.content); });
  if (!saved) return std::move(saved).take_error();
  return save_result_to_json(*saved);
}

}  // namespace brindle
