#pragma once
// Reading a buffer's element format in the struct module's notation.

namespace vantrel {

// Accepts a format describing exactly one native little-endian double; otherwise
// raises ValueError saying what was found.  A null format means unsigned bytes.
[[nodiscard]] bool check_element_format(const char* format) noexcept;

}  // namespace vantrel
