#pragma once
// The display rotation a stream asks for, read the same way by the analysis
// and the clip render.

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace hx::video::ffmpeg {

// The display rotation of a stream in clockwise quarter turns (0 to 3): its
// display matrix first, then its "rotate" tag; 0 when neither gives a
// quarter turn.
std::uint8_t stream_rotation(const AVStream& stream);

}  // namespace hx::video::ffmpeg
