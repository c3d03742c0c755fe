#pragma once
// The lenient flag reader for meeting flags the service writes in several
// forms (true, 1, "true", " TRUE ").

#include <optional>

#include "support/json.h"

namespace norvo {

// A boolean unchanged; a number is true unless it equals 0; a text "true"/"1"
// or "false"/"0" after trimming and lower-casing; anything else is absent.
std::optional<bool> _boolFromJson(const Json& value);

}  // namespace norvo
