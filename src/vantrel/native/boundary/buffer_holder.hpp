#pragma once
// Acquisition of one array argument as a DoubleView, and the release of its buffer.

#include <Python.h>

#include "boundary/double_view.hpp"
#include "boundary/element_format.hpp"

namespace vantrel {

// Holds one acquired buffer for the length of a call and releases it exactly once,
// on every path.  Views made from it must not outlive it.
class BufferHolder {
public:
    BufferHolder() = default;
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder() { release(); }

    // An exporter's release may run Python code, which must neither clear nor replace
    // the call's pending exception: that is set aside meanwhile, and what the release
    // raises (it has no way to report it) goes to sys.unraisablehook.
    void release() noexcept
    {
        if (held_) {
            release_held(PyThreadState_Get(), nullptr);
        }
    }

    // The same, with the calling thread's state already at hand: the common case,
    // nothing pending and nothing raised, then costs no exception calls.  `argument`
    // is the object the buffer was requested from, which the caller holds for the
    // whole call.
    void release(PyThreadState* ts, PyObject* argument) noexcept
    {
        if (held_) {
            release_held(ts, argument);
        }
    }

    // Requests a writable strided buffer of doubles of the given rank from `obj` and
    // checks it: rank, element format, item size, sub-offsets, and that C-order
    // strides can be formed when the exporter gave none.  On failure raises and
    // releases what it acquired.
    [[nodiscard]] bool request(PyObject* obj, int rank) noexcept
    {
        if (PyObject_GetBuffer(obj, &buffer_, PyBUF_RECORDS) != 0) {
            return false;
        }
        held_ = true;
        // What an ndarray of doubles gives passes every check below; anything else
        // gets the full checks and their messages.
        const Py_buffer& b = buffer_;
        if (b.ndim == rank && b.itemsize == static_cast<Py_ssize_t>(sizeof(double)) && b.shape != nullptr &&
            b.strides != nullptr && b.suboffsets == nullptr && b.format != nullptr && is_plain_double(b.format)) {
            return true;
        }
        return check_or_release(rank);
    }

    const Py_buffer& buffer() const noexcept { return buffer_; }

private:
    static bool pending(PyThreadState* ts) noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        return ts->current_exception != nullptr;  // what PyErr_Occurred reads, without the lookup
#else
        (void)ts;
        return PyErr_Occurred() != nullptr;
#endif
    }

    // The full checks of a buffer just acquired; on failure raises and releases it.
    [[nodiscard]] bool check_or_release(int rank) noexcept;

    void release_held(PyThreadState* ts, PyObject* kept_alive) noexcept
    {
        held_ = false;
        PyObject* exc = pending(ts) ? PyErr_GetRaisedException() : nullptr;
        // Our own reference, so that a release that fails can still be named; an
        // exporter that the caller keeps alive needs none, and its last reference
        // cannot go here.
        PyObject* exporter = buffer_.obj;
        const bool own = exporter != kept_alive;
        if (own) {
            Py_XINCREF(exporter);
        }
        PyBuffer_Release(&buffer_);
        if (pending(ts)) {
            PyErr_WriteUnraisable(exporter);
        }
        if (own) {
            Py_XDECREF(exporter);
            if (pending(ts)) {
                PyErr_WriteUnraisable(nullptr);
            }
        }
        if (exc != nullptr) {
            PyErr_SetRaisedException(exc);
        }
    }

    Py_buffer buffer_;  // filled by the exporter; only read while held_
    bool held_ = false;
};

// The view of `obj` (None gives the empty view), its buffer held by `holder`.
template <int Rank>
[[nodiscard]] bool acquire_view(PyObject* obj, BufferHolder& holder, DoubleView<Rank>& view) noexcept
{
    if (obj == Py_None) {
        view = {};
        return true;
    }
    if (!holder.request(obj, Rank)) {
        return false;
    }
    const Py_buffer& b = holder.buffer();
    for (int a = 0; a < Rank; ++a) {
        // Without a shape, a one-dimensional buffer is its length in items.
        view.extent[a] = b.shape != nullptr ? b.shape[a] : b.len / b.itemsize;
    }
    if (b.strides != nullptr) {
        for (int a = 0; a < Rank; ++a) {
            view.stride[a] = b.strides[a];
        }
    }
    else {
        // C order: the last axis is contiguous (request() checked that this fits).
        Py_ssize_t s = static_cast<Py_ssize_t>(sizeof(double));
        for (int a = Rank - 1; a >= 0; --a) {
            view.stride[a] = s;
            s *= view.extent[a];
        }
    }
    view.data = static_cast<char*>(b.buf);
    return true;
}

}  // namespace vantrel
