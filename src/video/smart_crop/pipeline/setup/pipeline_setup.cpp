/*
 * Builds the pipeline of an analysis run and takes it down again. Jobs go from the run's queues to
 * the workers, results from the workers to the policies, and the policies' output to the spooler;
 * a policy can also send jobs back to its worker. Each thread owns its channel ends, and a channel
 * closes only when its last sender is gone, so shutdown depends on who still holds one. After
 * setup, a caller either ends the samples and then joins, or abandons the pipeline, which does
 * both.
 */
#include "video/smart_crop/pipeline/setup/pipeline_setup.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/os_error.h"
#include "core/utf8.h"
#include "video/smart_crop/plumbing/progress.h"
#include "video/smart_crop/workers/face_policy.h"
#include "video/smart_crop/workers/object_policy.h"

namespace hx::video {
namespace fs = std::filesystem;

namespace {

// replace_extension puts in the missing dot, so "yolox_s.onnx" becomes "yolox_s.fp16.onnx".
fs::path half_precision(const fs::path& model) {
  fs::path p = model;
  p.replace_extension("fp16.onnx");
  return p;
}

bool is_file(const fs::path& p) {
  // With an error code the test does not throw; a path that cannot be examined counts as no file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Tells whether a space starts at byte i, which must lie inside s, and sets len to its size in
// bytes. Spaces beyond ASCII take two or three bytes in UTF-8. A sequence cut off by the end of
// the text does not match, since substr then returns fewer bytes.
bool is_space(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  // The Unicode spaces beyond ASCII that can appear in a text file.
  for (std::string_view seq : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                               "\xe2\x81\x9f", "\xe3\x80\x80"})
    if (at(seq)) return len = seq.size(), true;
  // These spaces share their first two bytes and differ in the third, so one upper limit covers
  // them all.
  if (at("\xe2\x80") && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) <= 0x8a) return len = 3, true;
  return false;
}

std::string trim(std::string_view s) {
  std::size_t len;
  while (!s.empty() && is_space(s, 0, len)) s.remove_prefix(len);
  // The end has to be searched backwards without knowing how long the last character is, so starts
  // one, two and three bytes back are tried. The match must reach exactly to the end: in "x a" the
  // space two bytes back has length 1, so the "a" is kept. Each cut starts another round until
  // nothing is removed.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back)
      if (is_space(s, s.size() - back, len) && len == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
  }
  return std::string(s);
}

class OnnxRunners final : public ModelRunnerFactory {
 public:
  std::unique_ptr<vision::ModelRunner> make(vision::VisionModelKind kind, const fs::path& model,
                                            std::optional<fs::path> half) override {
    return vision::make_model_runner(kind, model, std::move(half));
  }
};

// The body of a worker or policy thread: runs `run` on its start, then
// reports a normal end.
template <class Start>
auto thread_body(void (*run)(Start), Start start) {
  // The start is moved into a by-value parameter, so the channel ends it owns are released when
  // `run` returns, not when the thread is joined.
  return [run, start = std::move(start)]() mutable {
    run(std::move(start));
    return true;
  };
}

}  // namespace

ModelRunnerFactory& onnx_model_runners() {
  // The one instance is made on first use and lives until the program ends, so the returned
  // reference stays valid.
  static OnnxRunners runners;
  return runners;
}

VisionModelFiles vision_model_files(const fs::path& resource_dir) {
  VisionModelFiles f;
  f.folder = resource_dir / "resources" / "models" / "trovel-vision";
  f.face = f.folder / "scrfd_10g_bnkps.onnx";
  f.face_half = half_precision(f.face);
  f.yolox = f.folder / "yolox_s.onnx";
  f.yolox_half = half_precision(f.yolox);
  f.pose = f.folder / "movenet_multipose_lightning.onnx";
  f.labels = f.folder / "coco80.txt";
  return f;
}

// A label's position is its index in the list, so an empty line in the middle is kept as an empty
// label and those after it do not shift. "a\n\nb" gives three labels, while "a\nb\n" gives two.
std::vector<std::string> parse_class_labels(std::string_view text) {
  std::vector<std::string> labels;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) {
      if (from < text.size()) labels.push_back(trim(text.substr(from)));
      break;
    }
    std::string_view line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    labels.push_back(trim(line));
    from = lf + 1;
  }
  return labels;
}

std::expected<AnalysisPipeline, VisionError> setup_analysis_pipeline(const fs::path& resource_dir,
                                                                     const NativeJobCancelFlag& cancel,
                                                                     const PipelineOptions& options,
                                                                     const NativeJobContext& context,
                                                                     ModelRunnerFactory& runners) {
  const VisionModelFiles files = vision_model_files(resource_dir);
  // The half-precision files are not part of this check; their paths are only handed to the runner
  // factory.
  for (const fs::path* p : {&files.face, &files.pose, &files.yolox, &files.labels})
    if (!is_file(*p))
      return std::unexpected(VisionError{"Missing resource " + p->string(), vision::codes::kModelMissing, false});

  // Binary mode leaves line ends as they are in the file; the parser deals with CR LF itself.
  std::ifstream in(files.labels, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof())
    return std::unexpected(
        VisionError{"Cannot read YOLOX labels: " + os_error_text(errno), vision::codes::kModelMissing, false});
  const std::string bytes = text.str();
  if (!utf8::valid(bytes))
    return std::unexpected(VisionError{"Cannot read YOLOX labels: stream did not contain valid UTF-8",
                                       vision::codes::kModelMissing, false});
  // The labels are shared by pointer with the object worker's thread, which outlives this
  // function.
  auto labels = std::make_shared<const std::vector<std::string>>(parse_class_labels(bytes));

  AnalysisProgress initializing;
  initializing.phase = "initializing";
  // No thread exists yet, so a plain return is enough here. From the first start onwards, failures
  // have to go through `started`.
  if (auto failed = dispatch_analysis_progress(context, initializing)) return std::unexpected(*failed);

  AnalysisPipeline p;
  std::optional<VisionError> failure;
  // Receiving ends move into the threads, and `p` keeps only senders. The control and spool
  // senders stay out of `p`, so end_pipeline_samples cannot drop them; they have to leave this
  // function with the policies or be reset on failure.
  auto [face_tx, face_rx] = make_job_queue<FaceJob>();
  auto [base_tx, base_rx] = make_job_queue<ObjectWorkItem>();
  auto control = make_job_queue<ObjectWorkItem>();
  p.permits = make_frame_permit_pool();
  auto spool = make_unbounded_channel<SpoolMessage>();
  auto [face_results_tx, face_results_rx] = make_unbounded_channel<FaceWorkerResult>();
  auto [object_results_tx, object_results_rx] = make_unbounded_channel<ObjectWorkerOutput>();
  p.face_results = std::move(face_results_tx);
  p.object_results = std::move(object_results_tx);
  p.face_queue = std::move(face_tx);
  p.object_queue = std::move(base_tx);

  // A thread that cannot start ends the ones already running, as any failure
  // after this point does; the bodies not started let go of their channel ends.
  auto started = [&]<class T>(Result<PipelineThread<T>> thread, PipelineThread<T>& into) {
    if (thread) {
      into = std::move(*thread);
      return true;
    }
    // These two senders are still held here when a start fails. If they stayed, the spooler and
    // the object worker could wait on open channels and the joins in abandon_pipeline might not
    // return.
    spool.first.reset();
    control.first.reset();
    abandon_pipeline(p, cancel);
    failure =
        VisionError{"Cannot start analysis thread: " + thread.error().text, vision::codes::kEvaluationFailed, true};
    return false;
  };
  const ThreadLauncher& launch = options.launch_thread;

  if (!started(PipelineThread<SpoolerOutcome>::start(
                   [rx = std::move(spool.second), dir = options.temp_dir]() mutable {
                     return dir.empty() ? run_analysis_spooler(std::move(rx))
                                        : run_analysis_spooler_in(std::move(rx), dir);
                   },
                   launch),
               p.spooler))
    return std::unexpected(std::move(*failure));

  if (!started(PipelineThread<bool>::start(
                   thread_body(run_face_worker,
                               FaceWorkerStart{p.face_results, std::move(face_rx),
                                               runners.make(vision::VisionModelKind::Face, files.face, files.face_half),
                                               cancel, p.counters, options.detector_side}),
                   launch),
               p.face_workers.emplace_back()))
    return std::unexpected(std::move(*failure));

  // One thread runs both the object and the pose model. The pose model has no half-precision file,
  // hence the nullopt.
  if (!started(
          PipelineThread<bool>::start(
              thread_body(run_object_pose_worker,
                          ObjectWorkerStart{p.object_results, std::move(control.second), std::move(base_rx),
                                            runners.make(vision::VisionModelKind::YoloX, files.yolox, files.yolox_half),
                                            runners.make(vision::VisionModelKind::Pose, files.pose, std::nullopt),
                                            labels, cancel, p.counters, options.detector_side, options.pose_side}),
              launch),
          p.object_workers.emplace_back()))
    return std::unexpected(std::move(*failure));

  // The face policy gets copies of the spool sender and of the face queue sender, through which it
  // can send jobs to the face worker. The object policy below takes the last spool sender by move,
  // so the spool channel closes once both policies have let go.
  if (!started(PipelineThread<bool>::start(
                   thread_body(run_face_policy, FacePolicyStart{std::move(face_results_rx), spool.first, p.face_queue,
                                                                cancel, options.disable_face_tile_recovery}),
                   launch),
               p.face_policy))
    return std::unexpected(std::move(*failure));

  if (!started(PipelineThread<bool>::start(
                   thread_body(run_object_policy, ObjectPolicyStart{std::move(object_results_rx),
                                                                    std::move(spool.first), std::move(control.first),
                                                                    cancel, options.disable_object_tile_recovery}),
                   launch),
               p.object_policy))
    return std::unexpected(std::move(*failure));
  return p;
}

// The count has to be sent before the senders are dropped. The face worker holds a result sender
// and the face policy a queue sender, so dropping the run's own ends closes neither channel; the
// count is what tells a policy how many samples to expect. The object side forms the same loop
// through the control queue.
void end_pipeline_samples(AnalysisPipeline& p, std::uint64_t count) {
  (void)p.face_results.send(FaceBaseComplete{count});
  (void)p.object_results.send(ObjectBaseComplete{count});
  p.face_results.reset();
  p.object_results.reset();
  p.face_queue.reset();
  p.object_queue.reset();
}

PipelineJoin join_pipeline(AnalysisPipeline& p) {
  PipelineJoin j;
  auto join = [&](PipelineThread<bool>& t) {
    // A thread that never started is not joinable and is passed over, so a partly built pipeline
    // can be joined too. Bodies return true at a normal end, so a false result here means an
    // abnormal one.
    if (t.joinable() && !t.join()) j.crashed = true;
  };
  join(p.face_policy);
  join(p.object_policy);
  for (auto& t : p.face_workers) join(t);
  for (auto& t : p.object_workers) join(t);
  // The spooler is joined last because its channel stays open until both policies have ended.
  if (p.spooler.joinable()) j.spooler = p.spooler.join();
  return j;
}

PipelineJoin abandon_pipeline(AnalysisPipeline& p, const NativeJobCancelFlag& cancel) {
  // The flag is set first, so that a thread woken by the closing channels already finds it set.
  cancel.cancel();
  end_pipeline_samples(p, 0);
  // A spool set that comes back removes its folder as it goes.
  return join_pipeline(p);
}

}  // namespace hx::video
