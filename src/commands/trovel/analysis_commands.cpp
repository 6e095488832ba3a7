#include "commands/trovel/analysis_commands.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/runtime.h"
#include "video/jobs/registry.h"
#include "video/smart_crop/json_text.h"
#include "video/smart_crop/pipeline/analysis_result.h"
#include "video/smart_crop/pipeline/analysis_run.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using video::AnalysisResult;
using video::VisionError;

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& override_slot() {
  static std::optional<fs::path> dir;
  return dir;
}

Result<std::filesystem::path> program_resource_dir();

Result<fs::path> resolve_resource_dir() {
  {
    std::lock_guard lock(override_mutex());
    if (override_slot()) return *override_slot();
  }
  return program_resource_dir();
}

// What the blocking task hands back: the run's outcome, or the description
// of the failure that ended it abnormally.
struct BlockingOutcome {
  std::variant<std::expected<AnalysisResult, VisionError>, std::string> value;
};

BlockingOutcome run_analysis(video::AnalysisRunInput& input) {
  try {
    input.job_started = std::chrono::steady_clock::now();
    auto run = video::run_analysis_pipeline(input);
    if (!run) return {std::expected<AnalysisResult, VisionError>(std::unexpected(run.error()))};
    return {video::assemble_analysis_result(std::move(*run), input.tracking_enabled, input.context)};
  } catch (const std::exception& e) { return {std::string(e.what())}; } catch (...) {
    return {std::string("the analysis task ended abnormally")};
  }
}

// The run, then the memory its threads freed goes back to the system, after
// a failure too.
BlockingOutcome run_analysis_blocking(video::AnalysisRunInput input) {
  BlockingOutcome outcome = run_analysis(input);
  video::give_back_run_memory();
  return outcome;
}

// Sends the one terminal message the outcome calls for: none after a cancel,
// an error always (forced), a result only while the job is not cancelled.
// A message that cannot be sent is dropped; nothing follows it.
void send_outcome(const video::NativeJobContext& context, const BlockingOutcome& outcome) {
  if (const auto* failure = std::get_if<std::string>(&outcome.value)) {
    if (!context.cancel.is_cancelled())
      (void)video::dispatch_native_job_error(context, vision::codes::kEvaluationFailed,
                                             "Native task join error: " + *failure, true);
    return;
  }
  const auto& run = std::get<0>(outcome.value);
  if (!run) {
    if (video::is_cancelled(run.error())) return;
    (void)video::dispatch_native_job_error(context, run.error().code, run.error().text, run.error().fatal);
    return;
  }
  if (context.cancel.is_cancelled()) return;
  video::NativeJobMessage message{video::NativeJobMessageKind::Result, json::Json(),
                                  video::json_text(video::analysis_result_payload(*run))};
  (void)video::dispatch_native_job_message(context, std::move(message), false);
}

// The two switches of `visionAblation`, in their positional order.
constexpr std::string_view kObjectTileRecovery = "disableObjectTileRecovery";
constexpr std::string_view kFaceTileRecovery = "disableFaceTileRecovery";

Result<bool> ablation_flag(const json::Json& value) {
  if (!value.is_boolean()) return fail(ErrorKind::invalid_input, json::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// One `visionAblation` value: an object names the switches (each a boolean,
// a missing one false, no other member), an array gives them by position
// (missing ones false, at most two); nothing else is a value of it.
Status read_vision_ablation_value(const json::Json& value, video::PipelineOptions& options) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == kObjectTileRecovery) {
        options.disable_object_tile_recovery = HX_TRY(ablation_flag(member));
      } else if (key == kFaceTileRecovery) {
        options.disable_face_tile_recovery = HX_TRY(ablation_flag(member));
      } else {
        return fail(ErrorKind::invalid_input, json::unknown_field(key, {kObjectTileRecovery, kFaceTileRecovery}));
      }
    }
    return ok();
  }
  if (value.is_array()) {
    if (value.size() > 2)
      return fail(ErrorKind::invalid_input, json::invalid_length(value.size(), "fewer elements in array"));
    if (value.size() > 0) options.disable_object_tile_recovery = HX_TRY(ablation_flag(value[0]));
    if (value.size() > 1) options.disable_face_tile_recovery = HX_TRY(ablation_flag(value[1]));
    return ok();
  }
  return fail(ErrorKind::invalid_input, json::invalid_type(value, "struct VisionAblationConfig"));
}

// The argument `visionAblation`: absent or null leaves both recovery passes
// on; a value that does not read fails the call as an invalid argument
// naming the key and the command.
Status read_vision_ablation(const json::ArgReader& args, video::PipelineOptions& options) {
  constexpr std::string_view key = "visionAblation";
  const auto value = HX_TRY(args.opt<json::Json>(key));
  if (!value) return ok();
  auto read = read_vision_ablation_value(*value, options);
  if (!read) return fail(ErrorKind::invalid_input, args.invalid_args(key, read.error().text));
  return ok();
}

void run_winml_analysis_job(std::shared_ptr<video::NativeJobRegistry> registry, video::NativeJobContext context,
                            video::AnalysisRunInput input) {
  Runtime::global().blocking_then(
      [input = std::move(input)]() mutable { return run_analysis_blocking(std::move(input)); },
      [registry = std::move(registry), context = std::move(context)](BlockingOutcome outcome) {
        send_outcome(context, outcome);
        video::finish_native_job(*registry, context.session_id, context.job_id);
      });
}

Reply start_trovel_winml_analysis(const Call& call) {
  const auto session_id = HX_TRY(call.args().req<std::string>("sessionId"));
  const auto job_id = HX_TRY(call.args().req<std::string>("jobId"));
  const auto file_path = HX_TRY(call.args().req<std::string>("filePath"));
  const auto start_time = HX_TRY(call.args().req<double>("startTime"));
  const auto end_time = HX_TRY(call.args().req<double>("endTime"));
  const auto tracking_mode = HX_TRY(call.args().opt<std::string>("trackingMode"));
  video::PipelineOptions options;
  HX_TRY_STATUS(read_vision_ablation(call.args(), options));
  auto registry = HX_TRY(call.jobs());

  auto resources = resolve_resource_dir();
  if (!resources) return fail(resources.error().context("Cannot resolve resource directory: "));
  auto flag = HX_TRY(video::register_native_job(*registry, session_id, job_id));
  auto context = video::new_native_job_context(call.webview(), session_id, job_id, flag);

  video::AnalysisRunInput input;
  input.start_time = start_time;
  input.end_time = end_time;
  input.resource_dir = std::move(*resources);
  input.cancel = flag;
  input.options = std::move(options);
  input.context = context;  // a copy: same counter, same flag
  input.file_path = file_path;
  input.tracking_enabled = !(tracking_mode && *tracking_mode == "off");
  run_winml_analysis_job(std::move(registry), std::move(context), std::move(input));
  return Answer{};
}

// The program's resource folder: the folder of the running executable (the
// vision models lie below it in "resources/models/trovel-vision").
Result<fs::path> program_resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  if (!exe.has_parent_path()) return fail("the program has no folder");
  return exe.parent_path();
}

}  // namespace

void set_analysis_resource_dir_for_testing(std::optional<fs::path> dir) {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(dir);
}

void register_trovel_analysis_commands(CommandTable& table) {
  table.add_sync("start_trovel_winml_analysis", start_trovel_winml_analysis);
}

}  // namespace hx::commands
