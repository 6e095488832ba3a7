#pragma once
// The tools catalog of the web interface's MCP set-up page: a short
// instructions text and the tools in two sections (clipping, publish), each
// with the description MCP clients receive and one example input and output.

#include <string_view>
#include <utility>

#include "core/json.h"

namespace hx::mcp {

// (input example, output example) of a tool; two empty objects for a name
// that is not exactly one of the seven.
std::pair<json::Json, json::Json> tool_examples(std::string_view name);

// {instructions, sections: [{id, title, description, tools: [{name,
// description, inputExample, outputExample}]}]}; the examples' members in
// ascending key order.
json::Ordered build_tools_catalog();

}  // namespace hx::mcp
