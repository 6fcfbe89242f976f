#include "boundary/traceback.hpp"

#include <cstring>
#include <frameobject.h>

#include "boundary/py_ref.hpp"

namespace vantrel {
namespace {

PyObject* traceback_globals = nullptr;

// Code objects, one per (name, file, line).  The failure sites are a few dozen
// string literals, so a small table searched linearly is all it takes.
struct CachedCode {
    const char* name;
    const char* file;
    int line;
    PyCodeObject* code;
};
constexpr int cache_capacity = 128;
CachedCode code_cache[cache_capacity];
int code_cache_size = 0;

// A new reference to the code object of an entry, or null with an exception set.
PyCodeObject* code_for(const char* name, const char* file, int line)
{
    for (int i = 0; i < code_cache_size; ++i) {
        const CachedCode& c = code_cache[i];
        if (c.line == line && std::strcmp(c.name, name) == 0 && std::strcmp(c.file, file) == 0) {
            Py_INCREF(c.code);
            return c.code;
        }
    }
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    if (code != nullptr && code_cache_size < cache_capacity) {
        Py_INCREF(code);  // the cache's own reference; kept until the process ends
        code_cache[code_cache_size++] = {name, file, line, code};
    }
    return code;
}

}  // namespace

void set_traceback_globals(PyObject* globals) noexcept { traceback_globals = globals; }

void add_traceback_entry(const char* name, const char* file, int line) noexcept
{
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    Ref code(reinterpret_cast<PyObject*>(code_for(name, file, line)));
    Ref frame;
    if (code) {
        Ref own_globals;
        PyObject* globals = traceback_globals;
        if (globals == nullptr) {
            own_globals = Ref(PyDict_New());
            globals = own_globals.get();
        }
        if (globals != nullptr) {
            // A new frame reports the first line of its code object, which is `line`.
            frame = Ref(reinterpret_cast<PyObject*>(PyFrame_New(
                PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
        }
    }
    // Failing to build the entry must not replace the error being reported.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace vantrel
