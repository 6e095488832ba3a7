#pragma once
// Deinterlacing of the pictures a render takes, for sources whose stream
// marks them interlaced: FFmpeg's bwdif filter, one output picture per
// decoded picture (each woven frame becomes one progressive frame, with its
// own time), pictures that are not marked interlaced passed through as they
// are. The filter looks one picture ahead, so each picture comes out when
// the next one goes in, and the last ones when the range is drained.

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/result.h"
#include "render/render_source.h"

namespace hx::render {

// Whether the stream says its pictures are interlaced (fields top or bottom
// first); a progressive or unknown field order says not.
bool stream_is_interlaced(const AVCodecParameters& par);

class Deinterlacer {
 public:
  Deinterlacer();
  ~Deinterlacer();
  Deinterlacer(const Deinterlacer&) = delete;
  Deinterlacer& operator=(const Deinterlacer&) = delete;

  // Hands one decoded picture in; the pictures ready come back in order.
  Result<std::vector<Frame>> push(Frame picture, AVRational time_base);
  // Ends the run of pictures (a segment's end, the file's end): what the
  // filter still holds comes back, and the next push starts afresh.
  Result<std::vector<Frame>> drain();
  // Drops what the filter holds (after a seek).
  void reset();

 private:
  Status open(const AVFrame& first, AVRational time_base);
  Result<std::vector<Frame>> collect();

  struct Graph;
  std::unique_ptr<Graph> graph_;
};

}  // namespace hx::render
