#include "video/ffmpeg/studio_thumbnail_worker.h"

#include <csetjmp>
#include <cstdio>
#include <new>
#include <utility>

#include "core/base64.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace hx::video::ffmpeg {
namespace {

constexpr std::size_t kJpegInitialCapacity = 8192;

// Errors of the encoder jump back to the call with the encoder's message.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_output_message(j_common_ptr) {}

// Writes the JPEG into a growing byte vector.
struct VectorDestination {
  jpeg_destination_mgr base;
  std::vector<std::uint8_t>* out;
};

void dest_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->base.next_output_byte = dest->out->data();
  dest->base.free_in_buffer = dest->out->size();
}

boolean dest_empty(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  bool grown = true;
  try {
    dest->out->resize(used * 2);
  } catch (...) { grown = false; }
  if (!grown) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->msg_parm.i[0] = 0;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->base.next_output_byte = dest->out->data() + used;
  dest->base.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->base.free_in_buffer);
}

bool valid_dimension(std::uint32_t d) { return d > 0 && d <= JPEG_MAX_DIMENSION; }

// The libjpeg part, kept free of objects with destructors so that the error
// jump leaves nothing behind. Answers false with `message` filled on failure.
bool compress(const std::uint8_t* pixels, std::uint64_t row_stride, std::uint32_t width, std::uint32_t height,
              std::vector<std::uint8_t>& out, JSAMPROW* rows, char* message) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  VectorDestination dest;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error_exit;
  err.base.output_message = on_output_message;
  err.message[0] = '\0';

  if (setjmp(err.jump)) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.base.init_destination = dest_init;
  dest.base.empty_output_buffer = dest_empty;
  dest.base.term_destination = dest_term;
  dest.out = &out;
  cinfo.dest = &dest.base;

  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kThumbnailJpegQuality, TRUE);
  cinfo.optimize_coding = FALSE;
  cinfo.restart_interval = 0;
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.write_Adobe_marker = FALSE;
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  for (std::uint32_t r = 0; r < height; ++r) {
    rows[r] = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(r) * row_stride);
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(std::span<const std::uint8_t> pixels, std::uint64_t row_stride,
                                                        std::uint32_t width, std::uint32_t height) {
  const bool encodable = valid_dimension(width) && valid_dimension(height);
  if (encodable) {
    // The rows are read in place: each must hold its width × 3 pixel bytes.
    const std::uint64_t row_bytes = std::uint64_t{width} * 3;
    if (row_stride == 0) throw ThumbnailWorkerFault("thumbnail job with a zero row stride");
    if (row_stride < row_bytes || pixels.size() < (std::uint64_t{height} - 1) * row_stride + row_bytes) {
      throw ThumbnailWorkerFault("thumbnail job shorter than its image");
    }
  }
  std::vector<std::uint8_t> out(kJpegInitialCapacity);
  std::vector<JSAMPROW> rows(encodable ? height : 0);
  char message[JMSG_LENGTH_MAX] = {};
  // An unencodable size is refused by the encoder itself before it reads a row.
  if (!compress(pixels.data(), row_stride, width, height, out, rows.data(), message)) {
    return fail(std::string("JPEG encode failed: ") + message);
  }
  return out;
}

namespace {

// The body of one worker thread: takes jobs until `queue` is closed and empty
// and answers the encoded thumbnails in job order, or the first encoder
// failure's text. Throws ThumbnailWorkerFault on a job it cannot use. The
// queue is closed when the worker returns or throws.
Result<std::vector<EncodedThumbnail>> encode_studio_thumbnail(const std::shared_ptr<ThumbnailQueue>& queue,
                                                              std::uint32_t width, std::uint32_t height) {
  // However the worker ends, its queue goes with it: later sends fail and
  // the frames still waiting are released.
  struct CloseOnExit {
    ThumbnailQueue& q;
    ~CloseOnExit() {
      q.close();
      while (q.try_recv()) {}
    }
  } close_on_exit{*queue};

  std::vector<EncodedThumbnail> done;
  while (auto job = queue->recv()) {
    auto jpeg = HX_TRY(encode_thumbnail_jpeg(job->pixels, job->row_stride, width, height));
    EncodedThumbnail item;
    item.frame_index = job->frame_index;
    item.t = job->t;
    item.base64 = base64_encode(jpeg);
    item.jpeg = std::move(jpeg);
    done.push_back(std::move(item));
    job.reset();
  }
  return done;
}

}  // namespace

std::string thumbnail_worker_panic_text(std::exception_ptr failure) {
  failure = nullptr;
  return "Thumbnail encoder worker panicked";
}

ThumbnailWorker::ThumbnailWorker(std::shared_ptr<ThumbnailQueue> queue, std::uint32_t width, std::uint32_t height)
    : queue_(std::move(queue)) {
  std::promise<Result<std::vector<EncodedThumbnail>>> promise;
  result_ = promise.get_future();
  thread_ = std::thread([q = queue_, width, height, promise = std::move(promise)]() mutable {
    try {
      promise.set_value(encode_studio_thumbnail(q, width, height));
    } catch (...) { promise.set_exception(std::current_exception()); }
  });
}

ThumbnailWorker::~ThumbnailWorker() {
  // However the run ends (an exception included), the worker is told that no
  // job follows and is waited for: it never stays behind holding frames.
  if (!thread_.joinable()) return;
  if (queue_) queue_->close();
  thread_.join();
}

Result<std::vector<EncodedThumbnail>> ThumbnailWorker::join() {
  if (thread_.joinable()) thread_.join();
  try {
    return result_.get();
  } catch (...) { return fail(thumbnail_worker_panic_text(std::current_exception())); }
}

void ThumbnailWorker::stop() {
  if (!thread_.joinable()) return;
  if (queue_) queue_->close();
  thread_.join();
}

std::optional<double> read_interval_option(const json::Json& index) {
  if (!index.is_object()) return std::nullopt;
  auto it = index.find("intervalSec");
  if (it == index.end()) it = index.find("interval_sec");
  if (it == index.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace hx::video::ffmpeg
