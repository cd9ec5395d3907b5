/*
 * Builds the table entries that connect the toolbox command names to their handlers. Each handler
 * reads its one argument through a typed reader, returns the reader's error if that fails, and
 * otherwise passes the value on. The online request and its cancel meet only in the shared
 * ToolboxState, under the request id.
 */
#include "toolbox/toolbox_commands.h"

#include "toolbox/save_commands.h"

namespace brindle {

std::vector<CommandEntry> toolbox_command_entries(ToolboxState& state, const ServiceConfig& service,
                                                  OnlineRequestTimings timings) {
  using M = CommandMode;
  // `timings` is captured by value because the parameter ends with this call, while the handlers
  // run later.
  return {
      {"toolbox_online_request", M::kAsync,
       [&state, &service, timings](CommandCall& c) -> Result<Json> {
         auto req = c.args.custom("request", read_native_online_request);
         if (!req) return std::move(req).take_error();
         auto resp = proxy_online_request(state, service, std::move(*req), timings);
         if (!resp) return std::move(resp).take_error();
         return online_response_to_json(std::move(*resp));
       }},
      // Inline: a cancel only records a marker, and must never be refused
      // because the async commands' bound is reached.
      {"toolbox_online_cancel", M::kSync,
       [&state](CommandCall& c) -> Result<Json> {
         auto id = c.args.custom("requestId", read_request_id);
         if (!id) return std::move(id).take_error();
         // The answer is null whether or not a request with this id is running, since cancel
         // reports nothing back.
         state.cancel(*id);
         return Json(nullptr);
       }},
      {"toolbox_save_output", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto file = c.args.custom("file", read_native_output);
         if (!file) return std::move(file).take_error();
         // The dialog is passed as a pointer that may be null; the command tests it after
         // validating the file.
         return cmd_toolbox_save_output(c.host.save_dialog, *file);
       }},
      {"toolbox_save_outputs", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto files = c.args.custom("files", read_native_outputs);
         if (!files) return std::move(files).take_error();
         return cmd_toolbox_save_outputs(c.host.output_folder(), *files);
       }},
  };
}

}  // namespace brindle
