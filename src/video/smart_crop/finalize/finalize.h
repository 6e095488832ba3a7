#pragma once
// The last stage of a run: both spools read back in step, one line of each a
// sample, checked against each other, tracked, and streamed to the page as
// "inferencing" progress in chunks of at most 32 samples.

#include <cstdint>
#include <cstdio>
#include <string>

#include "video/jobs/registry.h"
#include "video/smart_crop/plumbing/progress.h"
#include "video/smart_crop/plumbing/spool_lines.h"
#include "video/smart_crop/plumbing/spooler.h"
#include "video/smart_crop/vision_error.h"

namespace hx::video {

inline constexpr std::size_t kSubjectChunkSize = 32;

struct FinalizeResult {
  std::uint64_t face_samples = 0;
  std::uint64_t subject_samples = 0;
  std::uint64_t face_inference_ms = 0;
  std::uint64_t object_inference_ms = 0;
  std::uint64_t pose_inference_ms = 0;
  std::uint64_t face_recovery_passes = 0;
  std::uint64_t object_recovery_passes = 0;
  std::uint64_t tracker_ms = 0;
  std::uint64_t tracked_subjects = 0;
  std::uint64_t predicted_subjects = 0;
  std::uint64_t inference_ms = 0;
  std::uint64_t merge_ms = 0;
  std::uint64_t chunks = 0;
  VisionDevice face_device = VisionDevice::Cpu;
  VisionDevice object_device = VisionDevice::Cpu;
  VisionDevice pose_device = VisionDevice::Cpu;
};

// A face as the page's face samples draw it: the box grown by 8 % of its size
// on every side, clamped into the frame, in pixels of a W x H frame.
PixelBox face_pixel_box(const NormalizedBox& box, std::uint32_t width, std::uint32_t height);

// Adds a "person" subject from every tracked, observed pose that no person
// detection already covers with an IoU of 0.5 or more.
void add_persons_from_poses(const std::vector<SpoolPoseSubject>& poses, std::vector<SampleDetection>& subjects);

std::expected<FinalizeResult, VisionError> finalize_analysis(std::uint64_t samples, const SpoolFileSet& spools,
                                                             bool tracking, const NativeJobContext& context);

}  // namespace hx::video
