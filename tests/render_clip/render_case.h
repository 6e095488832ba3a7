#pragma once
// What the clip render tests share: the render's bitrate figure for an output
// size and quality, the expected crop of a centred window, and the mapping
// from the frames a render takes to the source's frame indices.

#include <cmath>
#include <string>
#include <vector>

#include "render/clip_render.h"
#include "render_media.h"

namespace hx::test::render_media {

// The render bitrate: base = 3 000 000 x (pixels / 1080p)^0.95 x 2, then the
// quality factor, each rounded up to a multiple of 1000.
inline long long render_bitrate(int w, int h, double quality) {
  const double base = std::ceil(3'000'000.0 * std::pow((double(w) * h) / (1920.0 * 1080.0), 0.95) * 2 / 1000) * 1000;
  return static_cast<long long>(std::ceil(base * quality / 1000) * 1000);
}

// A window of the output's aspect centred on a frame of `fw` x `fh` (the
// frame as shown, in pixels of the frame ffmpeg hands the filters: rotated,
// not stretched), stretched horizontally by `sar`. Its edges are floored to
// even pixels, as a crop must be for 4:2:0 chroma.
inline Crop centred_crop(int fw, int fh, double sar, int out_w, int out_h) {
  const double display_w = std::round(fw * sar), display_h = fh;
  const double out_aspect = double(out_w) / out_h, aspect = display_w / display_h;
  double sx = 0, sy = 0, sw = 1, sh = 1;
  if (out_aspect < aspect) {
    sw = out_aspect / aspect;
    sx = (1 - sw) / 2;
  } else {
    sh = aspect / out_aspect;
    sy = (1 - sh) / 2;
  }
  auto span = [](double from, double len, int size) {
    const int a = static_cast<int>(std::floor(from * size + 1e-6)) & ~1;
    const int b = std::min(size, static_cast<int>(std::round((from + len) * size)));
    return std::pair<int, int>{a, (b - a) & ~1};
  };
  const auto [x, w] = span(sx, sw, fw);
  const auto [y, h] = span(sy, sh, fh);
  return {x, y, w, h};
}

// The ffmpeg tool's video encoder options that match the render's encoder
// field by field: libx264 veryfast, High at `level` (times ten), bitrate =
// maxrate, the render's rate buffer for a clip of `seconds` at `rate` frames
// a second (its length and starting fill), a key frame every `keyint`
// frames, the render's threads for the clip.
inline std::vector<std::string> anchor_encoder_args(long long bitrate, int level, int keyint,
                                                    const render::EncoderThreads& threads, double seconds,
                                                    double rate) {
  const render::RateBuffer plan = render::rate_buffer(seconds, rate);
  const long long buffer = std::llround(static_cast<double>(bitrate) * plan.seconds);
  return {"-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-profile:v",
          "high",
          "-level:v",
          std::to_string(level / 10) + "." + std::to_string(level % 10),
          "-b:v",
          std::to_string(bitrate),
          "-maxrate",
          std::to_string(bitrate),
          "-bufsize",
          std::to_string(buffer),
          "-rc_init_occupancy",
          std::to_string(std::llround(static_cast<double>(buffer) * plan.fill)),
          "-g",
          std::to_string(keyint),
          "-thread_type",
          threads.sliced ? "slice" : "frame",
          "-threads",
          std::to_string(threads.count)};
}

// Index of each taken frame's time among all the source's frame times.
inline std::vector<int> source_indices(const std::vector<double>& all, const std::vector<double>& taken) {
  std::vector<int> out;
  for (double t : taken) {
    int best = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (std::fabs(all[i] - t) < std::fabs(all[std::size_t(best)] - t)) best = static_cast<int>(i);
    out.push_back(best);
  }
  return out;
}

}  // namespace hx::test::render_media
