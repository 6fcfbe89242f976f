#pragma once
// Reading a buffer's element format in the struct module's notation.

namespace vantrel {

// Accepts a format describing exactly one native little-endian double; otherwise
// raises ValueError saying what was found.  A null format means unsigned bytes.
[[nodiscard]] bool check_element_format(const char* format) noexcept;

// The formats that exporters of doubles actually give, accepted without parsing.
[[nodiscard]] inline bool is_plain_double(const char* f) noexcept
{
    if (f[0] == 'd') {
        return f[1] == '\0';
    }
    return (f[0] == '<' || f[0] == '=' || f[0] == '@') && f[1] == 'd' && f[2] == '\0';
}

}  // namespace vantrel
