// JSON that grows with the face library, read with a push parser.
#pragma once

#include <cstddef>

namespace kivu {

// True when the text holds one well-formed JSON value (trailing bytes after
// it allowed, as cJSON allows them). Tells a parse that failed for lack of
// memory from a text that is not JSON; needs only the parser's small state.
bool json_well_formed(const char* text, size_t len);

}  // namespace kivu
