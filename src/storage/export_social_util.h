#pragma once
// Rules about an export's format and social metadata: the label and platform
// of a format id, which social fields are still missing, and the builder of
// the timestamped description. Pure functions: no database, no state, no
// failure.

#include <string>
#include <string_view>
#include <vector>

#include "storage/models/trovel_export.h"

namespace hx::storage {

// Label of a format id, matched whole and case-sensitively; "Unknown" for
// any id not in the table (the empty text included).
std::string_view format_label(std::string_view format_id);

// Platform key of a format id; "unknown" for any id not in the table.
std::string_view platform_key(std::string_view format_id);

// The text with Unicode White_Space removed from both ends.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);

// True when nothing is left after trim_white_space.
bool is_blank(std::string_view text);

// The white-space characters is_blank passes over, as one UTF-8 text (for
// SQL's trim, so that a query decides blankness as is_blank does).
std::string_view white_space_characters();

// The lines of a text: split at each line feed, a carriage return right
// before it dropped with it; a final line feed starts no further line and an
// empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// Among "title", "description", "hashtags" (in that order), those whose
// column in the row is blank.
std::vector<std::string> missing_social_fields(const TrovelExportModel& row);

// The description with a [m:ss] stamp in front of every cleaned line, the
// stamps taken from the timestamped transcript (or spread over the clip's
// duration when it has fewer than two); empty when the description has no
// line with content.
std::string build_timestamped_description(std::string_view description, std::string_view transcript_timestamped,
                                          double clip_duration_sec);

}  // namespace hx::storage
