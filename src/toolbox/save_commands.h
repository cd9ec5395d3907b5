#pragma once
// toolbox_save_outputs and toolbox_save_output: validate first (no dialog for
// a refused batch), ask the user where, write each file with the
// no-overwrite writer, and answer with what was saved and what failed.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "lib/host.h"
#include "toolbox/outputs.h"

namespace brindle {

struct SaveFailure {
  std::string name;
  std::string error;
};

struct SaveOutputsResult {
  bool cancelled = false;
  std::vector<std::string> saved;
  std::vector<SaveFailure> failed;
  std::optional<std::string> directory;
};

// {"cancelled","saved","failed":[{"name","error"}],"directory"} in this order.
Json save_result_to_json(const SaveOutputsResult& r);

// Every file is attempted in order; written files stay written.
SaveOutputsResult save_outputs_blocking(const std::vector<ValidatedOutput>& files, const std::string& folder);

// The chosen path's parent is canonicalised (links resolved) and the name the
// user confirmed is checked again. Errors: "invalid save target",
// "invalid name: {}"; a failed write is listed in `failed`, not an error.
Result<SaveOutputsResult> save_output_blocking(const std::string& path, const std::string& bytes);

Result<Json> cmd_toolbox_save_outputs(FolderPicker& picker, const std::vector<NativeOutput>& files);
Result<Json> cmd_toolbox_save_output(SaveDialog* dialog, const NativeOutput& file);

}  // namespace brindle
