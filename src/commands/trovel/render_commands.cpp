/*
 * Exposes a background clip render to the page as three commands: probe a source, start a render,
 * and feed cues to a running one. Starting checks the request, claims the output name, registers
 * the job and hands a RenderJob to a detached thread, so the reply says only that the job began.
 * Its progress and outcome leave later as job messages. A start with cues puts a queue on the
 * shared CueBoard under the session and job ids, where pushes look it up until the render thread
 * takes it off. A failing HX_TRY ends a handler early with that error.
 */
#include "commands/trovel/render_commands.h"

#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/percent.h"
#include "render/clip_plan.h"
#include "render/clip_render.h"
#include "render/render_source.h"
#include "trovel/data/files.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

using json::Json;
using json::Ordered;

Reply probe_trovel_render_source(const Call& call) {
  const auto file_path = HX_TRY(call.args().req<std::string>("filePath"));
  const auto segments_json = HX_TRY(call.args().opt<Json>("segments")).value_or(Json());
  // An absent list arrives as a default Json, so the parser decides what no segments means, here
  // and when starting a render.
  const auto segments = HX_TRY(render::segments_from_json(segments_json));
  // The page asks for the shape and duration alone when a source is added.
  const bool list_frames = HX_TRY(call.args().opt<bool>("listFrames")).value_or(true);
  // Nothing here sets this flag, so a probe runs until it finishes or fails.
  const CancelFlag never;
  const auto probe = HX_TRY(render::probe_render_source(file_path, segments, never, list_frames));
  Ordered out;
  out["displayWidth"] = probe.shape.display_width;
  out["displayHeight"] = probe.shape.display_height;
  out["codedWidth"] = probe.shape.coded_width;
  out["codedHeight"] = probe.shape.coded_height;
  out["rotation"] = probe.shape.rotation;
  // A pair of numerator and denominator, so a 4:3 sample aspect is sent as [4, 3] without
  // rounding.
  out["sampleAspect"] = Ordered::array({probe.shape.sar_num, probe.shape.sar_den});
  out["frameRate"] = probe.frame_rate;
  out["durationSec"] = probe.duration_sec;
  out["hasAudio"] = probe.has_audio;
  out["frameTimes"] = probe.frame_times;
  return out;
}

Json progress_payload(const render::ClipRenderProgress& p) {
  return Json{{"frames", p.frames}, {"outputSec", p.output_sec}, {"sourceSec", p.source_sec}, {"ratio", p.ratio}};
}

// The summary travels as text because the result message carries it in its text slot, with an
// empty Json as payload; progress messages use the payload instead.
std::string summary_text(const render::ClipRenderSummary& s) {
  Ordered out;
  out["frames"] = s.frames;
  out["durationSec"] = s.duration_sec;
  out["fileSize"] = s.file_size;
  out["width"] = s.width;
  out["height"] = s.height;
  out["bitrate"] = s.bitrate;
  out["encodeSec"] = s.encode_sec;
  out["fps"] = s.fps;
  return json::dump(out);
}

// Everything one render needs, moved as a whole into its thread so that nothing depends on the
// command call that started it.
struct RenderJob {
  std::shared_ptr<video::NativeJobRegistry> registry;
  video::NativeJobContext context;
  render::ClipRenderRequest request;
  // The partial export's name, held from the start until the file is done
  // with (finished or removed), before the final message goes out.
  trovel::ExportNameClaim claim;
  // Null for a render started without cues. This pointer keeps alive the queue that request.cues
  // refers to, so it must last as long as the request is in use.
  std::shared_ptr<render::CueQueue> cues;
};

// Runs on the job's own thread and sends its one final message.
void run_render_job(RenderJob& job) {
  const video::NativeJobContext& context = job.context;
  // Delivery results are ignored: a progress message that is not taken does not stop the render.
  auto progress = [&context](const render::ClipRenderProgress& p) {
    (void)video::dispatch_native_job_message(context, {video::NativeJobMessageKind::Progress, progress_payload(p)},
                                             false);
  };
  Result<render::ClipRenderSummary> result = fail("The render ended abnormally.");
  // An exception leaving a thread's function would end the whole process, so each one becomes a
  // failed result and the cleanup below still runs.
  try {
    result = render::render_clip_to_export(job.request, job.claim, context.cancel, progress);
  } catch (const std::exception& e) {
    result = fail(std::string("The render ended abnormally: ") + e.what());
  } catch (...) { result = fail("The render ended abnormally."); }
  // Assigning an empty claim gives the name up now rather than when the job is destroyed, so a
  // page that answers the final message with a new render to the same name is not refused.
  job.claim = trovel::ExportNameClaim();
  if (job.cues) {
    // A push may already hold the queue it found on the board, so removing the entry alone would
    // not reach it; the queue itself is closed first.
    job.cues->close();
    render::CueBoard::shared().remove(context.session_id, context.job_id);
  }
  // Cancellation outranks success: a render that completed after the flag was set is still
  // reported as cancelled.
  if (result && !context.cancel.is_cancelled()) {
    hx::log::info("app_lib::render::clip", "render {}x{}: {} frames in {:.2f} s ({:.1f} fps)", result->width,
                  result->height, result->frames, result->encode_sec, result->fps);
    video::NativeJobMessage message{video::NativeJobMessageKind::Result, Json(), summary_text(*result)};
    // A cancel can land between the check above and this dispatch. If the result was not delivered
    // and the flag is now set, the cancelled error becomes the final message instead.
    if (!video::dispatch_native_job_message(context, std::move(message), false) && context.cancel.is_cancelled())
      (void)video::dispatch_native_job_error(context, "cancelled", "The render was cancelled.", false);
  } else if (context.cancel.is_cancelled() || (!result && result.error().is(ErrorKind::cancelled))) {
    (void)video::dispatch_native_job_error(context, "cancelled", "The render was cancelled.", false);
  } else {
    hx::log::warn("app_lib::render::clip", "render failed: {}", result.error().text);
    (void)video::dispatch_native_job_error(context, "render_failed", result.error().text, true);
  }
  // The job stays registered until its final message has been dispatched.
  video::finish_native_job(*job.registry, context.session_id, context.job_id);
}

// Reads and checks everything before claiming or registering, so a refused request leaves nothing
// to undo. From the registration on, a failure to start has to be unwound by hand.
Reply start_trovel_clip_render(const Call& call) {
  const auto session_id = HX_TRY(call.args().req<std::string>("sessionId"));
  const auto job_id = HX_TRY(call.args().req<std::string>("jobId"));
  render::ClipRenderRequest request;
  request.source_path = HX_TRY(call.args().req<std::string>("filePath"));
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto partial_name = HX_TRY(call.args().req<std::string>("partialFileName"));
  const auto segments_json = HX_TRY(call.args().opt<Json>("segments")).value_or(Json());
  request.segments = HX_TRY(render::segments_from_json(segments_json));
  request.width = HX_TRY(call.args().req<std::int32_t>("width"));
  request.height = HX_TRY(call.args().req<std::int32_t>("height"));
  request.bitrate = HX_TRY(call.args().req<std::int64_t>("bitrate"));
  request.keyframe_interval_sec = HX_TRY(call.args().opt<double>("keyframeIntervalSec")).value_or(2.0);
  request.mute_audio = HX_TRY(call.args().opt<bool>("muteAudio")).value_or(false);
  const bool with_cues = HX_TRY(call.args().opt<bool>("cues")).value_or(false);
  auto registry = HX_TRY(call.jobs());
  HX_TRY_STATUS(render::check_render_request(request));
  (void)HX_TRY(render::h264_level(request.width, request.height, request.bitrate));
  // One render per output: a second render into the same partial file is
  // refused here, before any job.
  auto claim = HX_TRY(trovel::ExportNameClaim::take(project_id, partial_name));

  // The registry supplies the cancel flag that goes into the job's context, which is how a later
  // cancel reaches the render thread. If registering fails, the claim goes away with this scope.
  auto flag = HX_TRY(video::register_native_job(*registry, session_id, job_id));
  RenderJob job{registry, video::new_native_job_context(call.webview(), session_id, job_id, flag), std::move(request),
                std::move(claim), nullptr};
  if (with_cues) {
    job.cues = std::make_shared<render::CueQueue>(job.request.width, job.request.height);
    // A plain pointer into the shared queue. It survives the move of the job into the thread,
    // since that moves the shared_ptr and not the queue.
    job.request.cues = job.cues.get();
    // Done before the thread starts and before the reply, so the page's first push already finds
    // the queue.
    render::CueBoard::shared().add(session_id, job_id, job.cues);
  }
  // By the time the thread constructor throws, the job has been moved from, so the handler below
  // works from the local ids and registry.
  try {
    // The job's own thread: it waits for cues without holding a pool thread.
    std::thread([job = std::move(job)]() mutable { run_render_job(job); }).detach();
  } catch (const std::system_error& e) {
    render::CueBoard::shared().remove(session_id, job_id);
    video::finish_native_job(*registry, session_id, job_id);
    return fail(std::string("The render could not start: ") + e.what());
  }
  return Answer{};
}

// The body is raw binary, so the ids come in headers, percent-encoded: "a%20b" is read as "a b".
Result<std::string> id_header(const RawBody& request, std::string_view name) {
  const std::string* value = request.header(name);
  if (!value) return fail(ErrorKind::invalid_input, fmt::format("Missing {} header.", name));
  return percent_decode_lenient(*value);
}

Reply push_trovel_clip_render_cues(const Call& call) {
  if (!call.raw()) return fail(ErrorKind::invalid_input, "Expected a raw binary request body.");
  const auto session_id = HX_TRY(id_header(*call.raw(), "x-trovel-session-id"));
  const auto job_id = HX_TRY(id_header(*call.raw(), "x-trovel-job-id"));
  // The render is looked up before a byte of the body is read: a push for
  // no running render is refused unread, and a running one reads it only
  // once its queue has room, up to the longest body a push may have.
  auto queue = render::CueBoard::shared().find(session_id, job_id);
  if (!queue) return fail(ErrorKind::not_found, fmt::format("No clip render is running for job {}.", job_id));
  const RawBody& raw = *call.raw();
  // A body still pending is handed over unread for the queue to pull in; one already in memory is
  // passed as a view of the call's own bytes.
  auto accepted = raw.pending ? queue->push(raw.pending)
                              : queue->push(std::span<const std::uint8_t>(raw.bytes.data(), raw.bytes.size()));
  if (!accepted) return fail(accepted.error().context("The render's frame plan was refused: "));
  // The queued time is read after the push, while the render may be taking cues, so it is a
  // snapshot.
  return Json{{"accepted", *accepted}, {"queuedSec", queue->queued_sec()}};
}

}  // namespace

// Starting only validates and launches a thread, so it is registered as sync; probing and pushing
// may wait and use the blocking forms.
void register_trovel_render_commands(CommandTable& table) {
  table.add_blocking("probe_trovel_render_source", probe_trovel_render_source);
  table.add_sync("start_trovel_clip_render", start_trovel_clip_render);
  table.add_blocking_streamed("push_trovel_clip_render_cues", push_trovel_clip_render_cues);
}

}  // namespace hx::commands
