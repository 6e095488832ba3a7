#pragma once
// The workspace most tool tests start from.
//
//   p-alpha  "Alpha Podcast"  updated 2026-03-01  5 words (1 and 3 deleted), 2 AI clips
//   p-beta   "Beta Talk"      updated 2026-02-01  no transcript, no AI clips
//   p-gamma  "Gamma"          updated 2026-01-01  2 words, both deleted
//   p-studio (type "studio")                      never listed

#include "tools_fixture.h"

namespace hx::mcp::test {

inline constexpr const char* kAlphaWords =
    R"([{"text":"Hello","start":0.4,"end":0.9},)"
    R"({"text":"world","start":61.2,"end":61.8,"deleted":true},)"
    R"({"text":"again","start":4535.9,"end":4536.5,"deleted":false},)"
    R"({"text":"and","start":4537,"end":4537.25,"deleted":true,"originalText":"an"},)"
    R"({"text":"bye","start":4538.0,"end":4538.75}])";

// One clip written by the interface (no word indices, no label) and one by an agent.
inline constexpr const char* kAlphaClips =
    R"([{"index":0,"startSec":0.4,"endSec":61.8,"segments":[{"orderIndex":0,"startSec":0.4,"endSec":61.8}]},)"
    R"({"index":5,"startSec":4535.9,"endSec":4538.75,"label":"Outro","extra":1,)"
    R"("segments":[{"orderIndex":0,"startSec":4535.9,"endSec":4538.75,"wordStartIdx":2,"wordEndIdx":4}]}])";

inline void seed_projects(ToolsDb& t) {
  t.add_project("p-alpha", "Alpha Podcast", "2026-03-01T00:00:00+00:00");
  t.add_project("p-beta", "Beta Talk", "2026-02-01T00:00:00+00:00");
  t.add_project("p-gamma", "Gamma", "2026-01-01T00:00:00+00:00");
  t.add_project("p-studio", "Studio Thing", "2026-04-01T00:00:00+00:00", "studio");
  t.put_words("p-alpha", kAlphaWords);
  t.put_ai_clips("p-alpha", kAlphaClips);
  t.put_words("p-gamma",
              R"([{"text":"gone","start":1,"end":2,"deleted":true},{"text":"too","start":2,"end":3,"deleted":true}])");
}

}  // namespace hx::mcp::test
