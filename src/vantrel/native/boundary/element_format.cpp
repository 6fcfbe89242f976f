/*
 * Decides whether a buffer's format string describes exactly one double at offset 0, possibly
 * wrapped in records, field names, whitespace and byte-order marks. One left-to-right scan tracks
 * the byte order, the padding so far, the open records and whether the double has been seen, and
 * raises ValueError at the first fault. What only the end of the string can show, an open record
 * or a missing double, is checked after the scan. The describe() helper words the messages and
 * also defines which element characters are known.
 */
#include "boundary/element_format.hpp"

#include <Python.h>

namespace vantrel {
namespace {

// How an element appears in a "got ..." message.
const char* describe(char type, bool complex)
{
    // The scan admits only f, d and g after a Z, so the default here stands for g.
    if (complex) {
        switch (type) {
        case 'f': return "'complex float'";
        case 'd': return "'complex double'";
        default: return "'complex long double'";
        }
    }
    switch (type) {
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case '?': return "'bool'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return "'float'";
    case 'd': return "'double'";
    case 'g': return "'long double'";
    case 'O': return "Python object";
    case 's':
    case 'p': return "a string";
    default: return nullptr;  // not an element of the notation
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The quotes are passed separately so that a type is quoted and the word end is not: expected
// 'double' but got end.
[[nodiscard]] bool mismatch(const char* open, const char* expected, const char* close, const char* got)
{
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", open, expected,
                 close, got);
    return false;
}

[[nodiscard]] bool value_error(const char* message)
{
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

}  // namespace

bool check_element_format(const char* format) noexcept
{
    if (format != nullptr && is_plain_double(format)) {
        return true;
    }
    // The buffer protocol reads a missing format as unsigned bytes, so a null format ends in the
    // mismatch that names 'unsigned char'.
    const char* s = format != nullptr ? format : "B";
    char order = '@';
    Py_ssize_t offset = 0;  // bytes of padding before the element
    bool have_double = false;
    int depth = 0;  // open T{ records

    while (*s != '\0') {
        const char c = *s;
        if (is_space(c)) {
            ++s;
            continue;
        }
        switch (c) {
        case '@':
        case '=':
        case '<':
        case '^':
            // Later code only asks whether the order is '@', which turns on alignment; the other
            // marks leave the offset as counted.
            order = c;
            ++s;
            continue;
        case '>':
        case '!':
            return value_error("Big-endian buffer not supported on little-endian compiler");
        case 'T':
            if (s[1] != '{') {
                return value_error("Expected '{' after 'T' in buffer dtype format string");
            }
            // Records only have to balance; the offset runs on through them.
            ++depth;
            s += 2;
            continue;
        case '}':
            if (depth == 0) {
                return value_error("Unexpected '}' in buffer dtype format string");
            }
            --depth;
            ++s;
            continue;
        case ':': {
            // A field name: everything up to the closing colon.
            const char* end = s + 1;
            // Testing for the terminator keeps an unclosed name from running past the string.
            while (*end != '\0' && *end != ':') {
                ++end;
            }
            if (*end != ':') {
                return value_error("Unterminated field name in buffer dtype format string");
            }
            s = end + 1;
            continue;
        }
        case '(':
            return value_error("Sub-array dimensions are not supported in buffer dtype format string");
        default:
            break;
        }

        // An element, perhaps with a repeat count.
        Py_ssize_t count = 1;
        // A count of 0 drops the element, so 0i before a d is accepted, while 2d is one double too
        // many.
        if (is_digit(c)) {
            count = 0;
            while (is_digit(*s)) {
                if (count < 1000000000) {  // saturate: only 0, 1 and "more" matter
                    count = count * 10 + (*s - '0');
                }
                ++s;
            }
        }
        const char type = *s;
        bool complex = false;
        char element = type;
        if (type == 'Z') {
            // If Z is the last character, s[1] is the terminator and fails this test.
            if (s[1] != 'f' && s[1] != 'd' && s[1] != 'g') {
                PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", 'Z');
                return false;
            }
            complex = true;
            element = s[1];
            // Steps onto the second letter; the shared increment below then passes it.
            ++s;
        }
        else if (type == 'x') {
            // Padding counts only once an element follows it. Trailing padding passes here, and
            // check_layout compares the item size separately.
            offset += count;
            ++s;
            continue;
        }
        else if (describe(type, false) == nullptr) {
            // The switch handles these characters when they stand alone, so they arrive here only
            // behind a repeat count, as in 3T{ or a final 3.
            if (type == '\0' || type == 'T' || type == '{' || type == '}' || type == ':' || is_space(type)) {
                return value_error("Repeat count without an element in buffer dtype format string");
            }
            PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')",
                         static_cast<int>(static_cast<unsigned char>(type)));
            return false;
        }
        ++s;
        if (count == 0) {
            continue;  // a zero count contributes no element
        }
        const char* description = describe(element, complex);
        // Anything after the double is rejected, even another double: dd gives expected end but
        // got 'double'.
        if (have_double) {
            return mismatch("", "end", "", description);
        }
        // Native order aligns a field to the double's 8 bytes.
        const Py_ssize_t position = order == '@' ? (offset + 7) / 8 * 8 : offset;
        // For 4xd the native order gives (4 + 7) / 8 * 8 = 8, while =4xd gives 4; both are
        // refused. This is tested before the type, so a misplaced int reports its offset.
        if (position != 0) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                         position, static_cast<Py_ssize_t>(0));
            return false;
        }
        if (element != 'd' || complex) {
            return mismatch("'", "double", "'", description);
        }
        have_double = true;
        // The first repetition was the double itself, so the fault is the second one, where the
        // string should have ended.
        if (count > 1) {
            return mismatch("", "end", "", description);
        }
    }
    if (depth != 0) {
        return value_error("Unterminated 'T{' in buffer dtype format string");
    }
    // Reached by an empty string, by padding alone, or by a zero count such as 0d.
    if (!have_double) {
        return mismatch("'", "double", "'", "end");
    }
    return true;
}

}  // namespace vantrel
