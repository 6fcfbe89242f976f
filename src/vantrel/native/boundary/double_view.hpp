#pragma once
// DoubleView: a non-owning strided view of float64 values over a caller's buffer.
//
// Strides are in bytes and may be zero, negative or not a multiple of 8, so every
// element is loaded and stored with memcpy: unaligned access stays defined.

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace vantrel {

inline double load(const char* p) noexcept
{
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(char* p, double v) noexcept { std::memcpy(p, &v, sizeof v); }

// Byte offset of index i along an axis of the given stride.  Formed modulo 2^64 so
// that no signed product can overflow; for an element inside the buffer it is exact.
constexpr std::size_t byte_offset(Py_ssize_t i, Py_ssize_t stride) noexcept
{
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(stride);
}

[[nodiscard]] inline bool raise_out_of_bounds(int axis) noexcept
{
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    return false;
}

template <int Rank>
struct DoubleView {
    static_assert(Rank >= 1 && Rank <= 3);

    char* data = nullptr;  // the element whose indices are all 0; null for None
    Py_ssize_t extent[Rank] = {};
    Py_ssize_t stride[Rank] = {};

    // Address of an element whose indices are known to lie within the extents.
    template <class... I>
    char* ptr(I... idx) const noexcept
    {
        static_assert(sizeof...(I) == Rank);
        const Py_ssize_t ix[Rank] = {static_cast<Py_ssize_t>(idx)...};
        return address(ix);
    }

    // Checked access: a negative index has its axis's extent added once; an index
    // still out of range raises IndexError naming the highest failing axis, and
    // then nothing is read or written.
    template <class... I>
    [[nodiscard]] bool at(char*& out, I... idx) const noexcept
    {
        static_assert(sizeof...(I) == Rank);
        Py_ssize_t ix[Rank] = {static_cast<Py_ssize_t>(idx)...};
        int failing = -1;
        for (int a = 0; a < Rank; ++a) {
            if (ix[a] < 0) {
                ix[a] += extent[a];
            }
            if (ix[a] < 0 || ix[a] >= extent[a]) {
                failing = a;
            }
        }
        if (failing >= 0) {
            return raise_out_of_bounds(failing);
        }
        out = address(ix);
        return true;
    }

    // The view at index i of axis 0 (0 <= i < extent[0]), one rank lower.
    DoubleView<Rank - 1> item(Py_ssize_t i) const noexcept
        requires(Rank >= 2)
    {
        DoubleView<Rank - 1> v;
        v.data = data + static_cast<std::ptrdiff_t>(byte_offset(i, stride[0]));
        for (int a = 1; a < Rank; ++a) {
            v.extent[a - 1] = extent[a];
            v.stride[a - 1] = stride[a];
        }
        return v;
    }

private:
    char* address(const Py_ssize_t (&ix)[Rank]) const noexcept
    {
        std::size_t off = 0;
        for (int a = 0; a < Rank; ++a) {
            off += byte_offset(ix[a], stride[a]);
        }
        return data + static_cast<std::ptrdiff_t>(off);
    }
};

}  // namespace vantrel
