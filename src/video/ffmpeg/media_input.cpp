#include "video/ffmpeg/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace hx::video::ffmpeg {
namespace {

std::int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// How far the stream search reads at most.
constexpr std::int64_t kStreamSearchBytes = 64ll << 20;

// The size FFmpeg's own file reading buffers.
constexpr int kReadBufferSize = 32768;

// What the I/O context reads: its own descriptor and its own position, so
// several inputs over one file never move each other.
struct DescriptorSource {
  int fd = -1;
  std::int64_t position = 0;
};

int read_descriptor(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<DescriptorSource*>(opaque);
  for (;;) {
    const ssize_t got = ::pread(source->fd, buffer, static_cast<std::size_t>(size), source->position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    source->position += got;
    return static_cast<int>(got);
  }
}

std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<DescriptorSource*>(opaque);
  whence &= ~AVSEEK_FORCE;
  std::int64_t base = 0;
  if (whence == AVSEEK_SIZE || whence == SEEK_END) {
    struct stat st {};
    if (::fstat(source->fd, &st) != 0) return AVERROR(errno);
    if (whence == AVSEEK_SIZE) return st.st_size;
    base = st.st_size;
  } else if (whence == SEEK_CUR) {
    base = source->position;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
    return AVERROR(EINVAL);
  source->position = base + offset;
  return source->position;
}

void free_descriptor_io(AVIOContext* io) {
  if (!io) return;
  auto* source = static_cast<DescriptorSource*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
  if (source) {
    ::close(source->fd);
    delete source;
  }
}

bool is_descriptor_io(const AVIOContext* io) { return io && io->read_packet == read_descriptor; }

// A reading context over a duplicate of `fd`, or null when memory or
// descriptors run out (`error` says which).
AVIOContext* descriptor_io(int fd, int& error) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    error = AVERROR(errno);
    return nullptr;
  }
  auto* source = new DescriptorSource{own, 0};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferSize));
  AVIOContext* io =
      buffer ? avio_alloc_context(buffer, kReadBufferSize, 0, source, read_descriptor, nullptr, seek_descriptor)
             : nullptr;
  if (!io) {
    av_free(buffer);
    ::close(own);
    delete source;
    error = AVERROR(ENOMEM);
  }
  return io;
}

// Demuxers that open further files named inside their input, by name.
bool names_other_files(const AVInputFormat* format) {
  if (!format || !format->name) return false;
  const std::string_view names(format->name);
  for (std::string_view refused : {"hls", "applehttp", "concat", "dash", "imf"}) {
    std::size_t at = 0;
    while ((at = names.find(refused, at)) != std::string_view::npos) {
      const bool starts = at == 0 || names[at - 1] == ',';
      const bool ends = at + refused.size() == names.size() || names[at + refused.size()] == ',';
      if (starts && ends) return true;
      at += refused.size();
    }
  }
  return false;
}

// Any file a demuxer would open beside its input (a reference, an external
// track) is refused: what the page named is the only file read.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

// Closes the input and, for one opened here, the I/O context over its
// descriptor.
void InputCloser::operator()(AVFormatContext* context) const {
  AVIOContext* own = context && is_descriptor_io(context->pb) ? context->pb : nullptr;
  avformat_close_input(&context);
  free_descriptor_io(own);
}

std::string error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

Result<Input> open_media_input(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(error_text(AVERROR(EINVAL)));
  auto file = open_media_file(std::string(path));
  if (!file) return fail(std::move(file.error()));
  return open_media_input(*file, path);
}

Result<Input> open_media_input(const UniqueFd& file, std::string_view name) {
  const std::string url(name.find('\0') == std::string_view::npos ? name : std::string_view());
  int error = 0;
  AVIOContext* io = descriptor_io(file.get(), error);
  if (!io) return fail(error_text(error));

  const AVInputFormat* format = nullptr;
  if (const int probed = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0); probed < 0) {
    free_descriptor_io(io);
    return fail(error_text(probed));
  }
  if (names_other_files(format)) {
    free_descriptor_io(io);
    return fail("playlists and concatenation lists are not supported");
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    free_descriptor_io(io);
    return fail(error_text(AVERROR(ENOMEM)));
  }
  raw->pb = io;
  raw->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  // On failure the context is freed, but not a caller's I/O context.
  const int opened = avformat_open_input(&raw, url.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) {
    free_descriptor_io(io);
    return fail(error_text(opened));
  }

  Input input(raw);
  // An MPEG-TS muxer may hold a stream's first packets back by several
  // megabytes of video (a 1080i broadcast's audio comes 8 MB in): the stream
  // search reads that far before a stream counts as having no parameters.
  // It stops as soon as every stream has them, so other files read no more.
  input->probesize = kStreamSearchBytes;
  const int probed = avformat_find_stream_info(input.get(), nullptr);
  if (probed < 0) return fail(error_text(probed));
  return input;
}

std::int64_t seconds_to_ticks(double seconds, AVRational time_base) {
  return round_saturating(seconds * static_cast<double>(time_base.den) / static_cast<double>(time_base.num));
}

std::int64_t seconds_to_av_time(double seconds) { return round_saturating(seconds * 1000000.0); }

Status seek_to_start(AVFormatContext* input) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int stream = -1;
  std::int64_t first = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
  if (video >= 0 && input->streams[video]->start_time != AV_NOPTS_VALUE) {
    stream = video;
    first = input->streams[video]->start_time;
  }
  // A key frame at the first time; else any packet there (an indexed file's
  // first ones; a file without an index is searched by its times); else the
  // first byte, for the formats that seek by bytes.
  int r = avformat_seek_file(input, stream, lowest, first, first, 0);
  if (r < 0) r = avformat_seek_file(input, stream, lowest, first, first, AVSEEK_FLAG_ANY);
  if (r < 0) r = av_seek_frame(input, -1, 0, AVSEEK_FLAG_BYTE);
  if (r < 0) return fail("Seek error: " + error_text(r));
  return ok();
}

Status seek_to_or_before(AVFormatContext* input, double start) {
  const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  double back = 0;
  for (int tries = 0; tries < 12; ++tries) {
    const std::int64_t seek_ts = seconds_to_av_time(start - back);
    const int sought = avformat_seek_file(input, -1, std::numeric_limits<std::int64_t>::min(), seek_ts, seek_ts, 0);
    // No key frame at or before the time: the file's start.
    if (sought < 0) return seek_to_start(input);
    if (video < 0 || start - back <= 0) return ok();
    // Where the search landed: the first video packet read from there.
    Packet packet = make_packet();
    bool before = true;
    for (int read = 0; read < 4096 && av_read_frame(input, packet.get()) >= 0; ++read) {
      const bool is_video = packet->stream_index == video;
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      const double at = static_cast<double>(packet_time(*packet)) * av_q2d(input->streams[video]->time_base);
      av_packet_unref(packet.get());
      if (is_video) {
        before = key && at <= start;
        break;
      }
    }
    if (before) {
      // The same search lands on the same packet again.
      (void)avformat_seek_file(input, -1, std::numeric_limits<std::int64_t>::min(), seek_ts, seek_ts, 0);
      return ok();
    }
    back = back > 0 ? back * 2 : 1;
  }
  return seek_to_start(input);
}

double presentation_origin_sec(const AVFormatContext& input) {
  if (input.start_time == AV_NOPTS_VALUE || input.start_time <= 0) return 0;
  if (input.iformat && input.iformat->name && std::string_view(input.iformat->name).starts_with("mov,")) return 0;
  return static_cast<double>(input.start_time) / AV_TIME_BASE;
}

std::int64_t packet_time(const AVPacket& packet) {
  if (packet.pts != AV_NOPTS_VALUE) return packet.pts;
  if (packet.dts != AV_NOPTS_VALUE) return packet.dts;
  return 0;
}

}  // namespace hx::video::ffmpeg
