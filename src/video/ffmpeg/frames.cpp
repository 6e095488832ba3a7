/*
 * Cuts a time range out of a media file by copying its compressed video and audio packets into a
 * new file, without decoding them. The remux_segment overloads differ only in how the input is
 * opened; remux_opened sets up the output, writes the header, seeks, lets copy_packets move the
 * packets and writes the trailer, an order the muxer depends on. extract_segment_bytes runs the
 * same cut into a temporary file and returns that file's bytes.
 */
#include "video/ffmpeg/frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "core/os_error.h"
#include "core/uuid.h"
#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;

// Where the packets of one input stream go. The defaults stand for a stream left out, and
// output_index can differ from the input's index: with video, data and audio at 0, 1 and 2, the
// audio goes to output 1.
struct StreamMapping {
  bool copied = false;
  int output_index = -1;
  bool video = false;
};

// Reads the packets of [start, end] and writes the copied ones.
Status copy_packets(AVFormatContext* input, AVFormatContext* output, const std::vector<StreamMapping>& map,
                    double start, double end) {
  // Becomes true at the first video key frame inside the range, and sound waits for it as well.
  // With a start of 10 s and key frames at 8 s and 12 s, copying begins at 12 s.
  bool started = false;
  Packet packet = make_packet();
  for (;;) {
    const int read = av_read_frame(input, packet.get());
    if (read == AVERROR_INVALIDDATA) continue;
    if (read == AVERROR_EOF) return ok();
    if (read < 0) return fail("Read error: " + error_text(read));

    // A negative index turns into a huge value here, so the size test below covers it along with
    // streams that appeared after the map was built.
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index >= map.size() || !map[index].copied) {
      av_packet_unref(packet.get());
      continue;
    }
    const StreamMapping& mapping = map[index];
    const AVRational in_tb = input->streams[index]->time_base;
    // Each stream counts in its own time base: 2 s is 180000 ticks at 1/90000 but 96000 at
    // 1/48000.
    const std::int64_t start_ticks = seconds_to_ticks(start, in_tb);
    const std::int64_t end_ticks = seconds_to_ticks(end, in_tb);
    const std::int64_t time = packet_time(*packet);

    if (time < start_ticks) {
      av_packet_unref(packet.get());
      continue;
    }
    if (time > end_ticks) {
      av_packet_unref(packet.get());
      // A video packet past the end finishes the cut, while a late audio packet is only skipped,
      // since video inside the range may still follow it.
      if (mapping.video) return ok();
      continue;
    }
    bool copy = false;
    if (mapping.video) {
      copy = started || (packet->flags & AV_PKT_FLAG_KEY) != 0;
      if (copy) started = true;
    } else {
      copy = started;
    }
    if (!copy) {
      av_packet_unref(packet.get());
      continue;
    }
    if (mapping.output_index < 0 || static_cast<unsigned>(mapping.output_index) >= output->nb_streams) {
      av_packet_unref(packet.get());
      return fail("Missing output stream");
    }

    // Both streams lose the same start time, not that of their first copied packet, which keeps
    // their offset to each other. At 1/90000 with a start of 2 s, a pts of 270000 becomes 90000,
    // or 1 s. This comes before the rescale because start_ticks is in the input's time base, and
    // an unset timestamp is a marker that must not be shifted.
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= start_ticks;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= start_ticks;
    av_packet_rescale_ts(packet.get(), in_tb, output->streams[mapping.output_index]->time_base);
    // The byte position belonged to the input file and means nothing in the output.
    packet->pos = -1;
    packet->stream_index = mapping.output_index;

    if (packet->size == 0 && packet->side_data_elems == 0) {
      av_packet_unref(packet.get());
      return fail("Mux error: " + error_text(AVERROR_INVALIDDATA));
    }
    // The muxer takes the packet's reference and leaves it blank.
    const int written = av_interleaved_write_frame(output, packet.get());
    av_packet_unref(packet.get());
    if (written != 0) return fail("Mux error: " + error_text(written));
  }
}

using OpenInput = std::function<Result<Input>()>;

// The cut, with the input opened once the output's folder is there.
Status remux_opened(const OpenInput& open_input, double start, double end, std::string_view output_path) {
  // c_str() would end at an embedded NUL, so the muxer would get a shorter name than the caller
  // gave.
  if (output_path.find('\0') != std::string_view::npos) return fail("Output error: " + error_text(AVERROR(EINVAL)));
  const std::string out_name(output_path);

  const fs::path parent = fs::path(out_name).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("Output dir error: " + os_error_text(ec));
  }

  auto opened = open_input();
  if (!opened) return fail(opened.error().context("Cannot open video: "));
  AVFormatContext* input = opened->get();

  AVFormatContext* raw_output = nullptr;
  // With no format given, libavformat picks the muxer from the ending of the file name.
  const int allocated = avformat_alloc_output_context2(&raw_output, nullptr, nullptr, out_name.c_str());
  if (allocated < 0 || !raw_output)
    return fail("Output error: " + error_text(allocated < 0 ? allocated : AVERROR_UNKNOWN));
  Output output(raw_output);
  // The muxer reopens its own file for the faststart pass; keep that local too.
  output->protocol_whitelist = av_strdup(kProtocolWhitelist);
  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    AVDictionary* io_options = nullptr;
    av_dict_set(&io_options, "protocol_whitelist", kProtocolWhitelist, 0);
    const int io_opened = avio_open2(&output->pb, out_name.c_str(), AVIO_FLAG_WRITE, nullptr, &io_options);
    av_dict_free(&io_options);
    if (io_opened < 0) return fail("Output error: " + error_text(io_opened));
  }

  std::vector<StreamMapping> map(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* params = input->streams[i]->codecpar;
    if (params->codec_type != AVMEDIA_TYPE_VIDEO && params->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream) return fail("Output stream error: " + error_text(AVERROR_UNKNOWN));
    const int copied = avcodec_parameters_copy(stream->codecpar, params);
    if (copied < 0) return fail("Output stream error: " + error_text(copied));
    // The container's own tag for the codec (an MPEG-TS stream type is no
    // MP4 sample entry): the muxer picks its own.
    stream->codecpar->codec_tag = 0;
    map[i] = StreamMapping{true, stream->index, params->codec_type == AVMEDIA_TYPE_VIDEO};
  }

  AVDictionary* mux_options = nullptr;
  av_dict_set(&mux_options, "movflags", "faststart", 0);
  const int header = avformat_write_header(output.get(), &mux_options);
  av_dict_free(&mux_options);
  // Both values mean success; they differ in when the muxer initialised the streams.
  if (header != AVSTREAM_INIT_IN_WRITE_HEADER && header != AVSTREAM_INIT_IN_INIT_OUTPUT) {
    return fail("Header error: " + error_text(header));
  }

  // The range counts from the file's start (an MPEG-TS starts at 1.4 s or
  // later on its own clock); the cut's times count from the range's start.
  const double origin = presentation_origin_sec(*input);
  // With an origin of 1.4 s, a range of 2 to 5 s becomes 3.4 to 6.4 s on the input's clock, which
  // both the seek and the copy use.
  start += origin;
  end += origin;
  HX_TRY_STATUS(seek_to_or_before(input, start));

  HX_TRY_STATUS(copy_packets(input, output.get(), map, start, end));

  // An MP4 gets its index here, so a cut that stops earlier leaves an unfinished file.
  const int trailer = av_write_trailer(output.get());
  if (trailer < 0) return fail("Trailer error: " + error_text(trailer));
  return ok();
}

// The bytes of what `cut` writes into a temporary file of its own.
Result<std::vector<std::uint8_t>> cut_to_bytes(const std::function<Status(std::string_view temp)>& cut) {
  // An exclusively created file with a random name: nobody else can have
  // placed it or a link under that name beforehand.
  const fs::path folder = [] {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
  }();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // The .mp4 ending is what selects the muxer in remux_opened.
    temp = folder / ("kelvra-trovel-" + uuid_v4() + ".mp4");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // Only a name already taken leads to another try; any other error leaves the loop with errno
    // kept for the message.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("Output error: " + os_error_text(errno));
  ::close(fd);

  // Set up before the cut runs, so the file is removed on each return below, failed or not.
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remover{temp};

  HX_TRY_STATUS(cut(temp.string()));

  const int in = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("Read segment error: " + os_error_text(errno));
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  // The size is just a hint for reserve; the loop reads to the end of the file whatever fstat
  // said.
  if (::fstat(in, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read's code is saved first.
      const int code = errno;
      ::close(in);
      return fail("Read segment error: " + os_error_text(code));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(in);
  return bytes;
}

}  // namespace

Status remux_segment(std::string_view input_path, double start, double end, std::string_view output_path) {
  // Capturing by reference is enough, because remux_opened calls the lambda before it returns.
  return remux_opened([&] { return open_media_input(input_path); }, start, end, output_path);
}

Status remux_segment(const UniqueFd& input, std::string_view input_name, double start, double end,
                     std::string_view output_path) {
  return remux_opened([&] { return open_media_input(input, input_name); }, start, end, output_path);
}

Result<std::vector<std::uint8_t>> extract_segment_bytes(std::string_view input_path, double start, double end) {
  return cut_to_bytes([&](std::string_view temp) { return remux_segment(input_path, start, end, temp); });
}

}  // namespace hx::video::ffmpeg
