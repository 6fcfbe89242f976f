#pragma once
// An owned reference that is dropped on every path out of a scope.

#include <Python.h>

namespace vantrel {

// Drops a reference.  The last reference of an object may run foreign code (a
// finaliser, a C type's deallocation that calls back into Python), which could clear
// or replace a pending exception: a pending one is set aside for that time, and
// whatever the foreign code raises goes to sys.unraisablehook instead.
inline void drop(PyObject* p) noexcept
{
    if (p == nullptr) {
        return;
    }
    if (Py_REFCNT(p) > 1 || !PyErr_Occurred()) {
        Py_DECREF(p);
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    Py_DECREF(p);
    if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(exc);
}

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) noexcept : p_(p) {}  // steals p (may be null)
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept
    {
        if (this != &o) {
            drop(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { drop(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    [[nodiscard]] PyObject* release() noexcept
    {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

}  // namespace vantrel
