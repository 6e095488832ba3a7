#pragma once
// Opening local media files with FFmpeg, shared by every media operation.
//
// A file is opened once, without waiting (hx::open_media_file: a FIFO or
// device in its place is refused at once), and FFmpeg then reads that
// descriptor through an I/O context of ours (positioned reads), never the
// name: a file swapped for a FIFO after the check is not met. An input is
// one file: formats that read further files named inside it (playlists,
// concatenation lists, packages) are refused, and any other nested open a
// demuxer tries is refused too. Device formats are never registered, so no
// input can be a capture device.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "core/regular_file.h"
#include "core/result.h"
#include "video/ffmpeg/handles.h"

namespace hx::video::ffmpeg {

// FFmpeg's text for one of its error codes (its own codes and AVERROR(errno)).
std::string error_text(int code);

// Opens `path` (a link to a regular file is followed) as above, probes its
// format (no forced format) and reads its stream information
// (avformat_find_stream_info). Fails with FFmpeg's text for its error code,
// the C library's text for a failed open ("No such file or directory"; a NUL
// in the path gives that of EINVAL), "Not a regular file: <name>" for a
// FIFO, device or socket, or "playlists and concatenation lists are not
// supported".
Result<Input> open_media_input(std::string_view path);

// The same over a file the caller opened already: the input reads its own
// duplicate of `file`, so the caller may close its descriptor at once.
// `name` is only what the format probe may look at (its extension).
Result<Input> open_media_input(const UniqueFd& file, std::string_view name);

// The protocol whitelist given to every output, and to inputs for any open
// FFmpeg makes itself.
inline constexpr const char* kProtocolWhitelist = "file";

// Seconds to ticks of `time_base`: seconds × den ÷ num, rounded half away
// from zero, saturated to the 64-bit range; NaN gives 0.
std::int64_t seconds_to_ticks(double seconds, AVRational time_base);
// Seconds to AV_TIME_BASE units (microseconds), rounded and saturated alike.
std::int64_t seconds_to_av_time(double seconds);
// Where time 0 of the file's presentation lies on its own clock, in seconds:
// the container's start time for files whose clock starts anywhere (an
// MPEG-TS or program stream usually starts at 1.4 s or later), 0 for the
// MP4 family, whose edit lists already say where presentation begins, and
// for a start at or below 0. Times users pick count from there, as a
// player's position does, and as the ffmpeg tool's -ss does.
double presentation_origin_sec(const AVFormatContext& input);

// Seeks so that reading starts on a video key packet at or before `start`
// (seconds on the file's clock, AV_TIME_BASE search over all streams). A
// file without an index (MPEG-TS) is searched by time and may land anywhere,
// even past it: then the search goes back twice as far each time, down to
// the file's start. A time before the first key packet (a file cut from a
// stream without re-encoding starts with packets that are no key frame) is
// the file's start too. Fails only when neither the search nor the one for
// the start can be made ("Seek error: " and FFmpeg's text).
Status seek_to_or_before(AVFormatContext* input, double start);

// Seeks to the file's first packet, key frame or not (a search for a key
// frame at or before the first time finds none in a file that starts with
// packets that are no key frame). "Seek error: " and FFmpeg's text when no
// search can be made.
Status seek_to_start(AVFormatContext* input);

// A packet's time: its pts, else its dts, else 0.
std::int64_t packet_time(const AVPacket& packet);

}  // namespace hx::video::ffmpeg
