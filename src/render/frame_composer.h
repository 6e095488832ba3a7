#pragma once
// Composing one output picture from one decoded source picture: each panel's
// source rectangle (fractions of the display frame) is mapped to coded
// pixels, cropped and scaled by libswscale straight from the source's pixel
// format to yuv420p, turned for the rotation metadata and placed; the rest
// is black; the overlay rows are blended on top, then its difference layer
// is applied to the picture they make.

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "core/cancel.h"
#include "core/result.h"
#include "render/clip_plan.h"
#include "render/render_source.h"

struct SwsContext;

namespace hx::render {

// A panel's source rectangle in coded pixels: even offsets (so the chroma
// planes line up), even sizes of at least 2, inside the coded frame.
struct CodedRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The panel that fills the output with a window of its aspect centred on
// the display frame.
Panel centred_panel(const DisplayShape& shape, int output_width, int output_height);

// An overlay's difference layer in the rows of its planes: the straight-alpha
// RGBA as the page drew it, and for each pair of rows the 2x2 blocks
// [first, end) outside which its alpha is 0. The matrix's weights turn the
// picture's Y, U and V into the R, G and B the layer is applied to.
struct DifferencePlanes {
  std::vector<std::uint8_t> rgba;  // width x rows x 4; empty: no layer
  std::vector<int> first, end;     // rows/2 each, in blocks
  float kr = 0, kb = 0;
};

// An overlay in the output's planes: luma and alpha at full size, chroma
// premultiplied by its alpha and that alpha at half size. Rows [top, top + rows)
// with an even top and row count.
struct OverlayPlanes {
  int top = 0, rows = 0, width = 0;
  std::vector<std::uint8_t> y, a;     // width x rows
  std::vector<std::uint16_t> pu, pv;  // (width/2) x (rows/2), sum of a*U over the 2x2 block / 4
  std::vector<std::uint8_t> ca;       // (width/2) x (rows/2), mean alpha of the block
  DifferencePlanes difference;
};

class FrameComposer {
 public:
  FrameComposer(DisplayShape shape, int output_width, int output_height, AVColorSpace matrix);
  FrameComposer(const FrameComposer&) = delete;
  FrameComposer& operator=(const FrameComposer&) = delete;

  // A new output picture (its own buffers) composed from `source` by the
  // cue; a cancel is seen between panels.
  Result<Frame> compose(const AVFrame& source, const Cue& cue, const CancelFlag* cancel = nullptr);

 private:
  Status draw_panel(const AVFrame& source, const Panel& panel, std::size_t index, AVFrame& out);

  DisplayShape shape_;
  int width_, height_;
  AVColorSpace matrix_;
  std::vector<video::ffmpeg::Scaler> scalers_;  // one per panel position
  Frame turned_;                                // scaled panel before its quarter turn
};

}  // namespace hx::render
