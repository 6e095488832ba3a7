/*
 * Feeds decoded pictures through a small FFmpeg graph (buffer source, bwdif, buffer sink) and
 * hands back whatever is finished. The graph is built from the first picture pushed and lives
 * until a drain or reset, so the graph pointer is the object's whole state: null means the next
 * push builds one. Both push and drain put something into the source and then empty the sink
 * through the same loop.
 */
#include "render/deinterlacer.h"

#include <fmt/format.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "video/ffmpeg/media_input.h"

namespace hx::render {
namespace ff = video::ffmpeg;

bool stream_is_interlaced(const AVCodecParameters& par) {
  switch (par.field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_BB:
    case AV_FIELD_TB:
    case AV_FIELD_BT: return true;
    default: return false;
  }
}

// Owns the filter graph; `source` and `sink` belong to it and are freed with it. Width, height and
// format record the shape it was configured for, which push compares with each new picture.
struct Deinterlacer::Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int width = 0, height = 0, format = -1;
  ~Graph() { avfilter_graph_free(&graph); }
};

// Defined here, where `Graph` is complete, because the header only declares it and the unique_ptr
// must be able to delete it.
Deinterlacer::Deinterlacer() = default;
Deinterlacer::~Deinterlacer() = default;

namespace {

std::unexpected<Error> filter_failure(std::string_view what, int code) {
  return fail(fmt::format("The render could not {} its interlaced pictures: {}", what, ff::error_text(code)));
}

}  // namespace

Status Deinterlacer::open(const AVFrame& first, AVRational time_base) {
  auto g = std::make_unique<Graph>();
  g->graph = avfilter_graph_alloc();
  if (!g->graph) return fail("The render ran out of memory.");
  // One thread: the render already keeps the machine's cores busy with
  // decoding and encoding, and the filter's result does not depend on it.
  g->graph->nb_threads = 1;
  // A ratio with numerator 0 means unknown in FFmpeg, so square pixels (1/1) are passed instead.
  const AVRational sar = first.sample_aspect_ratio.num > 0 ? first.sample_aspect_ratio : AVRational{1, 1};
  const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", first.width,
                                       first.height, first.format, time_base.num, time_base.den, sar.num, sar.den);
  int r =
      avfilter_graph_create_filter(&g->source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, g->graph);
  if (r < 0) return filter_failure("set up the deinterlacing of", r);
  AVFilterContext* bwdif = nullptr;
  // Frame in, frame out; the field order from each picture; only pictures
  // marked interlaced are touched.
  r = avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "deinterlace",
                                   "mode=send_frame:parity=auto:deint=interlaced", nullptr, g->graph);
  if (r < 0) return filter_failure("set up the deinterlacing of", r);
  r = avfilter_graph_create_filter(&g->sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g->graph);
  if (r < 0) return filter_failure("set up the deinterlacing of", r);
  if ((r = avfilter_link(g->source, 0, bwdif, 0)) < 0 || (r = avfilter_link(bwdif, 0, g->sink, 0)) < 0 ||
      (r = avfilter_graph_config(g->graph, nullptr)) < 0)
    return filter_failure("set up the deinterlacing of", r);
  g->width = first.width;
  g->height = first.height;
  g->format = first.format;
  // Stored only once fully configured: an early return above frees the half-built graph and leaves
  // `graph_` as it was.
  graph_ = std::move(g);
  return ok();
}

Result<std::vector<Frame>> Deinterlacer::collect() {
  std::vector<Frame> out;
  for (;;) {
    Frame f = make_frame();
    if (!f) return fail("The render ran out of memory.");
    const int r = av_buffersink_get_frame(graph_->sink, f.get());
    // EAGAIN means the filter needs more input, EOF that it has been flushed; both end the loop
    // normally, perhaps with an empty list.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return filter_failure("deinterlace", r);
    out.push_back(std::move(f));
  }
  return out;
}

// If the size changes from 720x576 to 1920x1080, the old graph's held pictures come first in the
// result, then any from the new graph, which keeps the order. `time_base` is read only when a
// graph is built.
Result<std::vector<Frame>> Deinterlacer::push(Frame picture, AVRational time_base) {
  std::vector<Frame> out;
  if (graph_ &&
      (picture->width != graph_->width || picture->height != graph_->height || picture->format != graph_->format)) {
    // Pictures of another shape: a graph of their own.
    out = HX_TRY(drain());
  }
  if (!graph_) HX_TRY_STATUS(open(*picture, time_base));
  // The filter keeps the picture's time; it counts in the graph's time base.
  picture->pts = picture->best_effort_timestamp != AV_NOPTS_VALUE ? picture->best_effort_timestamp : picture->pts;
  // With KEEP_REF the filter takes its own reference, and `picture` still releases its own on
  // return.
  if (const int r = av_buffersrc_add_frame_flags(graph_->source, picture.get(), AV_BUFFERSRC_FLAG_KEEP_REF); r < 0)
    return filter_failure("deinterlace", r);
  auto ready = HX_TRY(collect());
  for (Frame& f : ready) out.push_back(std::move(f));
  return out;
}

Result<std::vector<Frame>> Deinterlacer::drain() {
  if (!graph_) return std::vector<Frame>{};
  // A null frame signals end of stream, which makes bwdif release the picture it holds back.
  if (const int r = av_buffersrc_add_frame_flags(graph_->source, nullptr, 0); r < 0)
    return filter_failure("deinterlace", r);
  std::vector<Frame> out = HX_TRY(collect());
  // A source that has been given end of stream takes no more pictures, so the graph is dropped.
  graph_.reset();
  return out;
}

void Deinterlacer::reset() { graph_.reset(); }

}  // namespace hx::render
