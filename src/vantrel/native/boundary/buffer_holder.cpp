/*
 * Applies the full layout checks to a buffer that missed the shortcut in BufferHolder::request(),
 * raising ValueError for the first one that fails and then releasing the buffer.
 */
#include "boundary/buffer_holder.hpp"

namespace vantrel {
namespace {

[[nodiscard]] bool check_layout(const Py_buffer& b, int rank)
{
    if (b.ndim != rank) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", rank,
                     b.ndim);
        return false;
    }
    if (!check_element_format(b.format)) {
        return false;
    }
    if (b.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<size_t>(b.itemsize), b.itemsize >= 2 ? "s" : "", "double", sizeof(double), "s");
        return false;
    }
    // Rank 1 can do without a shape, since acquire_view derives the extent from the byte length.
    if (b.shape == nullptr && rank > 1) {
        PyErr_SetString(PyExc_ValueError, "Buffer exposes no shape");
        return false;
    }
    // Runs the same product as acquire_view, which multiplies without a check. Extents 3 x 4 give
    // 8, 32, 96.
    if (b.strides == nullptr && b.shape != nullptr) {
        Py_ssize_t s = static_cast<Py_ssize_t>(sizeof(double));
        for (int a = rank - 1; a >= 0; --a) {
            if (__builtin_mul_overflow(s, b.shape[a], &s)) {
                PyErr_SetString(PyExc_ValueError, "Buffer is too large to address");
                return false;
            }
        }
    }
    // An empty buffer has no element to reach, so its sub-offsets do not matter. A negative
    // sub-offset means no pointer is followed on that axis.
    if (b.len > 0 && b.suboffsets != nullptr) {
        for (int a = 0; a < rank; ++a) {
            const Py_ssize_t extent = b.shape != nullptr ? b.shape[a] : b.len / b.itemsize;
            if (b.strides == nullptr && extent > 1) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                return false;
            }
            if (b.suboffsets[a] >= 0) {
                PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", a);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool BufferHolder::check_or_release(int rank) noexcept
{
    // The ValueError is pending during the release, which sets it aside and restores it. The
    // destructor then finds nothing held.
    if (!check_layout(buffer_, rank)) {
        release();
        return false;
    }
    return true;
}

}  // namespace vantrel
