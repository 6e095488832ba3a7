// get_ai_clips and patch_ai_clips: the project's AI clip record as agents
// read and write it, by word indices of the stored transcript.

#include "mcp/ai_clips.h"
#include "mcp/server.h"

namespace hx::mcp {

ToolText get_ai_clips(const ToolEnv& env, const ProjectIdParams& params) {
  auto clips = HX_TRY(read_ai_clips(env.db, params.project_id));
  return write_ai_clips_json(params.project_id, clips);
}

ToolText patch_ai_clips(const ToolEnv& env, const PatchAiClipsParams& params) {
  auto list = HX_TRY(patch_ai_clips_record(env.db, params.project_id, params.clips, params.mode));
  return write_ai_clips_json(params.project_id, list);
}

}  // namespace hx::mcp
