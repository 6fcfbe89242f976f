#pragma once
// Acquisition of one array argument as a DoubleView, and the release of its buffer.

#include <Python.h>

#include "double_view.hpp"

namespace vantrel {

// Holds one acquired buffer for the length of a call and releases it exactly once,
// on every path.  Views made from it must not outlive it.
class BufferHolder {
public:
    BufferHolder() = default;
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder() { release(); }

    void release() noexcept
    {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&buffer_);
        }
    }

    // Requests a writable strided buffer of doubles of the given rank from `obj`
    // (None gives the empty view) and describes it in data/extent/stride.  On
    // failure raises and releases what it acquired.
    [[nodiscard]] bool acquire(PyObject* obj, int rank, char*& data, Py_ssize_t* extent,
                               Py_ssize_t* stride) noexcept;

private:
    Py_buffer buffer_;  // filled by the exporter; only read while held_
    bool held_ = false;
};

template <int Rank>
[[nodiscard]] bool acquire_view(PyObject* obj, BufferHolder& holder, DoubleView<Rank>& view) noexcept
{
    return holder.acquire(obj, Rank, view.data, view.extent, view.stride);
}

}  // namespace vantrel
