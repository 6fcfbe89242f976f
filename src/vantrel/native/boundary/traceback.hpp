#pragma once
// Failure reporting: a Python exception plus one traceback entry for every function
// that the failure passes through, the innermost added first.

#include <Python.h>

namespace vantrel {

// The name and file under which a function appears in tracebacks.
struct Site {
    const char* name;
    const char* file;
};

// Frames of the entries get these globals (the module's dictionary, borrowed).
void set_traceback_globals(PyObject* globals) noexcept;

// Adds one entry to the pending exception's traceback.  Does nothing when no
// exception is pending.  `name` and `file` must have static storage: they key
// the cache of code objects.
void add_traceback_entry(const char* name, const char* file, int line) noexcept;

// What a failing step returns: converts to the failure value of each kind of
// function (false, -1.0 or null).
struct [[nodiscard]] Failure {
    constexpr operator bool() const noexcept { return false; }
    constexpr operator double() const noexcept { return -1.0; }
    constexpr operator PyObject*() const noexcept { return nullptr; }
};

// The exception is already set: add this site's entry.
[[nodiscard]] inline Failure fail_at(const Site& site, int line) noexcept
{
    add_traceback_entry(site.name, site.file, line);
    return {};
}

// Raise `type` with `message`, then add this site's entry.
[[nodiscard]] inline Failure raise_at(const Site& site, int line, PyObject* type,
                                      const char* message) noexcept
{
    PyErr_SetString(type, message);
    return fail_at(site, line);
}

[[nodiscard]] inline Failure raise_zero_division(const Site& site, int line) noexcept
{
    return raise_at(site, line, PyExc_ZeroDivisionError, "float division");
}

// A kernel's double result of -1.0 is a failure only while an exception is pending.
[[nodiscard]] inline bool failed(double result) noexcept
{
    return result == -1.0 && PyErr_Occurred() != nullptr;
}

}  // namespace vantrel
