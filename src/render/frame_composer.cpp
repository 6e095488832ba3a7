#include "render/frame_composer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "video/ffmpeg/media_input.h"

namespace hx::render {
namespace {

int even_down(int v) { return v & ~1; }

// [from, to) of a side of `size` pixels from fractions, even ends, at least 2.
std::pair<int, int> even_span(double from, double length, int size) {
  int a = even_down(static_cast<int>(std::floor(from * size + 1e-6)));
  int b = static_cast<int>(std::round((from + length) * size));
  b = std::min(b, size);
  if (b - a < 2) b = std::min(size, a + 2);
  if (b - a < 2) a = std::max(0, b - 2);
  int len = even_down(b - a);
  if (len < 2) len = std::min(2, size);
  return {a, len};
}

Frame new_picture(int width, int height) {
  Frame f = make_frame();
  if (!f) return f;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) return Frame();
  return f;
}

void fill_black(AVFrame& f, int x, int y, int w, int h) {
  for (int r = y; r < y + h; ++r) std::memset(f.data[0] + std::ptrdiff_t(r) * f.linesize[0] + x, 16, std::size_t(w));
  for (int p = 1; p < 3; ++p)
    for (int r = y / 2; r < (y + h) / 2; ++r)
      std::memset(f.data[p] + std::ptrdiff_t(r) * f.linesize[p] + x / 2, 128, std::size_t(w / 2));
}

// Writes the plane `src` (w x h) turned clockwise by `degrees` at (x, y) of `dst`.
void turn_plane(const std::uint8_t* src, int src_stride, int w, int h, std::uint8_t* dst, int dst_stride, int degrees) {
  constexpr int kBlock = 32;  // in blocks, so reads and writes both stay in cache
  if (degrees == 180) {
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* s = src + std::ptrdiff_t(h - 1 - r) * src_stride;
      std::uint8_t* d = dst + std::ptrdiff_t(r) * dst_stride;
      for (int c = 0; c < w; ++c) d[c] = s[w - 1 - c];
    }
    return;
  }
  // Turned: the destination is h wide and w high.
  for (int by = 0; by < w; by += kBlock)
    for (int bx = 0; bx < h; bx += kBlock)
      for (int y = by; y < std::min(w, by + kBlock); ++y) {
        std::uint8_t* d = dst + std::ptrdiff_t(y) * dst_stride;
        for (int x = bx; x < std::min(h, bx + kBlock); ++x) {
          // 90: D[y][x] = S[h-1-x][y]; 270: D[y][x] = S[x][w-1-y]
          d[x] = degrees == 90 ? src[std::ptrdiff_t(h - 1 - x) * src_stride + y]
                               : src[std::ptrdiff_t(x) * src_stride + (w - 1 - y)];
        }
      }
}

struct Matrix {
  double kr, kb;
};
Matrix matrix_of(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_FCC: return {0.299, 0.114};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return {0.2627, 0.0593};
    default: return {0.2126, 0.0722};
  }
}

std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Rounds to the nearest byte, clamped to 0..255.
std::uint8_t round_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The difference layer in the planes' rows [top, top + rows), with the
// blocks of each row pair that hold any alpha.
DifferencePlanes difference_planes(const Overlay& o, int top, int rows, int width, const Matrix& m) {
  DifferencePlanes d;
  d.kr = static_cast<float>(m.kr);
  d.kb = static_cast<float>(m.kb);
  d.rgba.assign(std::size_t(width) * rows * 4, 0);
  const std::size_t row_bytes = std::size_t(width) * 4;
  for (int r = 0; r < o.rows; ++r)
    std::memcpy(d.rgba.data() + std::size_t(r + o.top - top) * row_bytes,
                o.difference.data() + std::size_t(r) * o.width * 4, row_bytes);
  const int blocks = width / 2;
  d.first.assign(std::size_t(rows / 2), blocks);
  d.end.assign(std::size_t(rows / 2), 0);
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* px = d.rgba.data() + std::size_t(r) * row_bytes;
    int& first = d.first[std::size_t(r / 2)];
    int& end = d.end[std::size_t(r / 2)];
    for (int c = 0; c < 2 * blocks; ++c)
      if (px[4 * c + 3] != 0) {
        first = std::min(first, c / 2);
        end = std::max(end, c / 2 + 1);
      }
  }
  return d;
}

// The panel's rectangle in the coded frame (CodedRect).
CodedRect coded_rect(const Panel& p, const DisplayShape& shape) {
  // The rectangle in fractions of the coded frame: the sample aspect only
  // stretches a side, so fractions carry over; a quarter turn maps the axes.
  double fx = p.sx, fy = p.sy, fw = p.sw, fh = p.sh;
  switch (shape.rotation) {
    case 90: fx = p.sy, fy = 1 - p.sx - p.sw, fw = p.sh, fh = p.sw; break;
    case 180: fx = 1 - p.sx - p.sw, fy = 1 - p.sy - p.sh; break;
    case 270: fx = 1 - p.sy - p.sh, fy = p.sx, fw = p.sh, fh = p.sw; break;
    default: break;
  }
  fx = std::clamp(fx, 0.0, 1.0), fy = std::clamp(fy, 0.0, 1.0);
  fw = std::clamp(fw, 0.0, 1.0 - fx), fh = std::clamp(fh, 0.0, 1.0 - fy);
  const auto [x, w] = even_span(fx, fw, shape.coded_width);
  const auto [y, h] = even_span(fy, fh, shape.coded_height);
  return {x, y, w, h};
}

}  // namespace

Panel centred_panel(const DisplayShape& shape, int output_width, int output_height) {
  const double display_aspect = static_cast<double>(shape.display_width) / shape.display_height;
  const double out_aspect = static_cast<double>(output_width) / output_height;
  Panel p;
  if (out_aspect < display_aspect) {
    p.sw = out_aspect / display_aspect;
    p.sx = (1 - p.sw) / 2;
  } else {
    p.sh = display_aspect / out_aspect;
    p.sy = (1 - p.sh) / 2;
  }
  p.dx = 0, p.dy = 0, p.dw = output_width, p.dh = output_height;
  return p;
}

namespace {

// Converts straight-alpha RGBA rows with the matrix of the output (BT.601
// or BT.709, limited range).
OverlayPlanes convert_overlay(const Overlay& o, AVColorSpace space) {
  const Matrix m = matrix_of(space);
  const double kg = 1 - m.kr - m.kb;
  OverlayPlanes out;
  out.width = even_down(o.width);
  out.top = even_down(o.top);
  const int bottom = o.top + o.rows;
  out.rows = ((bottom - out.top) + 1) & ~1;
  const int w = out.width, rows = out.rows, cw = w / 2, crows = rows / 2;
  out.y.assign(std::size_t(w) * rows, 16);
  out.a.assign(std::size_t(w) * rows, 0);
  out.pu.assign(std::size_t(cw) * crows, 0);
  out.pv.assign(std::size_t(cw) * crows, 0);
  out.ca.assign(std::size_t(cw) * crows, 0);
  // One pair of rows at a time: the sums of alpha and alpha-weighted U and V
  // of each 2x2 block, over its pixels in order (a row the overlay does not
  // cover adds nothing).
  const auto blocks = static_cast<std::size_t>(cw);
  std::vector<double> sa(blocks, 0.0), su(blocks, 0.0), sv(blocks, 0.0);
  for (int pair = 0; pair < crows; ++pair) {
    std::fill(sa.begin(), sa.end(), 0.0);
    std::fill(su.begin(), su.end(), 0.0);
    std::fill(sv.begin(), sv.end(), 0.0);
    for (int dy = 0; dy < 2; ++dy) {
      const int r = out.top + 2 * pair + dy - o.top;  // row of the overlay's own
      if (r < 0 || r >= o.rows) continue;
      const std::uint8_t* px = o.rgba.data() + std::size_t(r) * o.width * 4;
      const std::size_t row = std::size_t(2 * pair + dy) * w;
      for (int c = 0; c < w; ++c, px += 4) {
        const double R = px[0] / 255.0, G = px[1] / 255.0, B = px[2] / 255.0;
        const double Y = m.kr * R + kg * G + m.kb * B;
        out.y[row + c] = clamp_byte(16 + 219 * Y);
        out.a[row + c] = px[3];
        const double a = px[3];
        sa[std::size_t(c / 2)] += a;
        su[std::size_t(c / 2)] += a * (128 + 224 * (B - Y) / (2 * (1 - m.kb)));
        sv[std::size_t(c / 2)] += a * (128 + 224 * (R - Y) / (2 * (1 - m.kr)));
      }
    }
    for (int c = 0; c < cw; ++c) {
      const std::size_t j = std::size_t(pair) * cw + c;
      out.ca[j] = clamp_byte(sa[std::size_t(c)] / 4);
      out.pu[j] = static_cast<std::uint16_t>(std::lround(su[std::size_t(c)] / 4));
      out.pv[j] = static_cast<std::uint16_t>(std::lround(sv[std::size_t(c)] / 4));
    }
  }
  if (!o.difference.empty()) out.difference = difference_planes(o, out.top, rows, w, m);
  return out;
}

void apply_difference(AVFrame& picture, const OverlayPlanes& overlay);

// Blends the overlay into a yuv420p picture of the overlay's width, then
// applies its difference layer.
void blend_overlay(AVFrame& f, const OverlayPlanes& o) {
  const int w = std::min(o.width, f.width);
  for (int r = 0; r < o.rows && o.top + r < f.height; ++r) {
    std::uint8_t* d = f.data[0] + std::ptrdiff_t(o.top + r) * f.linesize[0];
    const std::uint8_t* y = o.y.data() + std::size_t(r) * o.width;
    const std::uint8_t* a = o.a.data() + std::size_t(r) * o.width;
    for (int c = 0; c < w; ++c) {
      const unsigned al = a[c];
      if (al == 0) continue;
      d[c] = static_cast<std::uint8_t>((d[c] * (255 - al) + y[c] * al + 127) / 255);
    }
  }
  const int cw = w / 2;
  for (int r = 0; r < o.rows / 2 && o.top / 2 + r < (f.height + 1) / 2; ++r) {
    std::uint8_t* du = f.data[1] + std::ptrdiff_t(o.top / 2 + r) * f.linesize[1];
    std::uint8_t* dv = f.data[2] + std::ptrdiff_t(o.top / 2 + r) * f.linesize[2];
    const std::size_t row = std::size_t(r) * (o.width / 2);
    for (int c = 0; c < cw; ++c) {
      const unsigned al = o.ca[row + c];
      if (al == 0) continue;
      du[c] = static_cast<std::uint8_t>((du[c] * (255 - al) + o.pu[row + c] + 127) / 255);
      dv[c] = static_cast<std::uint8_t>((dv[c] * (255 - al) + o.pv[row + c] + 127) / 255);
    }
  }
  if (!o.difference.rgba.empty()) apply_difference(f, o);
}

// Where the difference layer covers the picture (alpha a > 0, fill s), each
// of R, G and B becomes d·(1 − a) + a·|d − s|, d the picture's own value
// from its Y, U and V; the result is written back to Y, and U and V of each
// 2x2 block become the mean of its four pixels' results.
void apply_difference(AVFrame& f, const OverlayPlanes& o) {
  const DifferencePlanes& d = o.difference;
  if (d.rgba.empty()) return;
  // Limited-range Y, U and V to R, G and B in 0..1 and back.
  const float kr = d.kr, kb = d.kb, kg = 1 - kr - kb;
  const float rv = 2 * (1 - kr), bu = 2 * (1 - kb);  // R = Y + rv·Pr, B = Y + bu·Pb
  const float gu = -bu * kb / kg, gv = -rv * kr / kg;
  const float inv_rv = 1 / rv, inv_bu = 1 / bu;
  constexpr float kY = 1 / 219.0f, kC = 1 / 224.0f, kByte = 1 / 255.0f;
  const int blocks = std::min(o.width, f.width) / 2;
  const std::size_t row_bytes = std::size_t(o.width) * 4;
  for (int pair = 0; pair < o.rows / 2; ++pair) {
    const int y0 = o.top + 2 * pair;
    if (y0 >= f.height) break;
    const int lines = y0 + 1 < f.height ? 2 : 1;
    const int end = std::min(d.end[std::size_t(pair)], blocks);
    std::uint8_t* luma[2] = {f.data[0] + std::ptrdiff_t(y0) * f.linesize[0],
                             f.data[0] + std::ptrdiff_t(y0 + lines - 1) * f.linesize[0]};
    std::uint8_t* du = f.data[1] + std::ptrdiff_t(y0 / 2) * f.linesize[1];
    std::uint8_t* dv = f.data[2] + std::ptrdiff_t(y0 / 2) * f.linesize[2];
    const std::uint8_t* layer[2] = {d.rgba.data() + std::size_t(2 * pair) * row_bytes,
                                    d.rgba.data() + std::size_t(2 * pair + 1) * row_bytes};
    for (int c = d.first[std::size_t(pair)]; c < end; ++c) {
      const std::uint8_t* s0 = layer[0] + 8 * c;
      const std::uint8_t* s1 = layer[1] + 8 * c;
      if ((s0[3] | s0[7] | s1[3] | s1[7]) == 0) continue;
      const float pb = (du[c] - 128) * kC, pr = (dv[c] - 128) * kC;
      const float add_r = rv * pr, add_g = gu * pb + gv * pr, add_b = bu * pb;
      // Changes of Pb and Pr summed over the block's four pixels; a pixel
      // the layer leaves alone keeps its own, which are the block's.
      float sum_pb = 0, sum_pr = 0;
      for (int line = 0; line < lines; ++line)
        for (int k = 0; k < 2; ++k) {
          const std::uint8_t* s = layer[line] + 8 * c + 4 * k;
          if (s[3] == 0) continue;
          std::uint8_t& y = luma[line][2 * c + k];
          const float yn = (y - 16) * kY;
          float r = clamp01(yn + add_r), g = clamp01(yn + add_g), b = clamp01(yn + add_b);
          const float a = s[3] * kByte;
          r += a * (std::fabs(r - s[0] * kByte) - r);
          g += a * (std::fabs(g - s[1] * kByte) - g);
          b += a * (std::fabs(b - s[2] * kByte) - b);
          const float yo = kr * r + kg * g + kb * b;
          y = round_byte(16 + 219 * yo);
          sum_pb += (b - yo) * inv_bu - pb;
          sum_pr += (r - yo) * inv_rv - pr;
        }
      du[c] = round_byte(128 + 224 * (pb + sum_pb / 4));
      dv[c] = round_byte(128 + 224 * (pr + sum_pr / 4));
    }
  }
}

}  // namespace

FrameComposer::FrameComposer(DisplayShape shape, int output_width, int output_height, AVColorSpace matrix)
    : shape_(shape), width_(output_width), height_(output_height), matrix_(matrix) {}

Status FrameComposer::draw_panel(const AVFrame& source, const Panel& panel, std::size_t index, AVFrame& out) {
  DisplayShape shape = shape_;
  shape.coded_width = source.width;
  shape.coded_height = source.height;
  const CodedRect rect = coded_rect(panel, shape);
  // Destinations on even pixels, so each chroma sample has its 2x2 block.
  const int dx = even_down(panel.dx), dy = even_down(panel.dy);
  const int dw = std::max(2, even_down(std::min(panel.dw, width_ - dx)));
  const int dh = std::max(2, even_down(std::min(panel.dh, height_ - dy)));
  const bool quarter = shape_.rotation == 90 || shape_.rotation == 270;
  const int sw = quarter ? dh : dw, sh = quarter ? dw : dh;

  // The crop is a second reference with moved plane pointers; no pixel is copied.
  Frame crop = make_frame();
  if (!crop || av_frame_ref(crop.get(), &source) < 0) return fail("The render ran out of memory.");
  crop->crop_left = static_cast<std::size_t>(rect.x);
  crop->crop_top = static_cast<std::size_t>(rect.y);
  crop->crop_right = static_cast<std::size_t>(source.width - rect.x - rect.width);
  crop->crop_bottom = static_cast<std::size_t>(source.height - rect.y - rect.height);
  if (const int r = av_frame_apply_cropping(crop.get(), AV_FRAME_CROP_UNALIGNED); r < 0)
    return fail("The render could not crop a picture: " + video::ffmpeg::error_text(r));

  if (scalers_.size() <= index) scalers_.resize(index + 1);
  // A cached context is kept, or freed and replaced by one for the new sizes.
  SwsContext* scaler = sws_getCachedContext(scalers_[index].release(), crop->width, crop->height,
                                            static_cast<AVPixelFormat>(crop->format), sw, sh, AV_PIX_FMT_YUV420P,
                                            SWS_BICUBIC, nullptr, nullptr, nullptr);
  scalers_[index].reset(scaler);
  if (!scaler) return fail("The render could not scale the source's pictures.");
  if (crop->color_range == AVCOL_RANGE_JPEG) {
    int* inv = nullptr;
    int* table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler, &inv, &src_range, &table, &dst_range, &brightness, &contrast, &saturation) >=
            0 &&
        src_range != 1) {
      (void)sws_setColorspaceDetails(scaler, inv, 1, table, 0, brightness, contrast, saturation);
    }
  }

  AVFrame* target = &out;
  std::uint8_t* planes[4] = {out.data[0] + std::ptrdiff_t(dy) * out.linesize[0] + dx,
                             out.data[1] + std::ptrdiff_t(dy / 2) * out.linesize[1] + dx / 2,
                             out.data[2] + std::ptrdiff_t(dy / 2) * out.linesize[2] + dx / 2, nullptr};
  int strides[4] = {out.linesize[0], out.linesize[1], out.linesize[2], 0};
  if (shape_.rotation != 0) {
    if (!turned_ || turned_->width != sw || turned_->height != sh) turned_ = new_picture(sw, sh);
    if (!turned_) return fail("The render ran out of memory.");
    target = turned_.get();
    for (int p = 0; p < 3; ++p) planes[p] = turned_->data[p], strides[p] = turned_->linesize[p];
  }
  (void)target;
  const int rows = sws_scale(scaler, crop->data, crop->linesize, 0, crop->height, planes, strides);
  if (rows <= 0) return fail("The render could not scale a picture.");
  if (shape_.rotation != 0) {
    turn_plane(turned_->data[0], turned_->linesize[0], sw, sh, out.data[0] + std::ptrdiff_t(dy) * out.linesize[0] + dx,
               out.linesize[0], shape_.rotation);
    for (int p = 1; p < 3; ++p)
      turn_plane(turned_->data[p], turned_->linesize[p], sw / 2, sh / 2,
                 out.data[p] + std::ptrdiff_t(dy / 2) * out.linesize[p] + dx / 2, out.linesize[p], shape_.rotation);
  }
  return ok();
}

Result<Frame> FrameComposer::compose(const AVFrame& source, const Cue& cue, const CancelFlag* cancel) {
  Frame out = new_picture(width_, height_);
  if (!out) return fail("The render ran out of memory.");
  // Black under everything unless one panel covers the whole picture.
  const bool covered = std::any_of(cue.panels.begin(), cue.panels.end(), [&](const Panel& p) {
    return p.dx == 0 && p.dy == 0 && p.dw >= width_ && p.dh >= height_;
  });
  if (!covered) fill_black(*out, 0, 0, width_, height_);
  for (std::size_t i = 0; i < cue.panels.size(); ++i) {
    if (cancel && cancel->is_cancelled()) return fail(ErrorKind::cancelled, "The render was cancelled.");
    HX_TRY_STATUS(draw_panel(source, cue.panels[i], i, *out));
  }
  if (cue.overlay) {
    auto* planes = static_cast<OverlayPlanes*>(cue.overlay->converted.get());
    if (!planes) {
      auto converted = std::make_shared<OverlayPlanes>(convert_overlay(*cue.overlay, matrix_));
      planes = converted.get();
      cue.overlay->converted = std::move(converted);
      // The planes are all that is drawn from now on.
      std::vector<std::uint8_t>().swap(cue.overlay->rgba);
      std::vector<std::uint8_t>().swap(cue.overlay->difference);
    }
    blend_overlay(*out, *planes);
  }
  return out;
}

}  // namespace hx::render
