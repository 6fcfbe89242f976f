#pragma once
// What the boundary knows of one Python-callable function: its constant description,
// the facts derived from it (the signature text, the view the binding code reads),
// and the one mutable part, the interned parameter names.

#include <Python.h>

#include <array>
#include <cstddef>

#include "boundary/traceback.hpp"

namespace vantrel {

constexpr int max_parameters = 10;

// Rank 0 is a double; ranks 1 to 3 are arrays of doubles.
struct Parameter {
    const char* name;
    int rank;
    int line;  // traceback line of a failure of this argument
};

// One function, described once.  The doubles lead the parameters.
template <std::size_t N>
struct FunctionDescription {
    const char* name;
    const char* qualname;  // its traceback entries' name
    const char* file;      // and their file
    const char* returns;   // the return annotation, or null for None
    int first_line;        // of its code object; binding failures are reported here too
    Parameter params[N];

    static constexpr int nparams = int(N);

    constexpr int ndoubles() const noexcept
    {
        int k = 0;
        while (k < nparams && params[k].rank == 0) {
            ++k;
        }
        return k;
    }
};

namespace detail {

constexpr std::size_t text_length(const char* s) noexcept
{
    std::size_t k = 0;
    while (s[k] != '\0') {
        ++k;
    }
    return k;
}

constexpr bool same_text(const char* a, const char* b) noexcept
{
    std::size_t k = 0;
    for (; a[k] != '\0' && a[k] == b[k]; ++k) {
    }
    return a[k] == b[k];
}

// Appends to `out` (when not null) and counts, so that one walk gives both the
// length and the text.
struct TextSink {
    char* out;
    std::size_t size = 0;
    constexpr void put(const char* s) noexcept
    {
        for (std::size_t k = 0; s[k] != '\0'; ++k, ++size) {
            if (out != nullptr) {
                out[size] = s[k];
            }
        }
    }
};

constexpr const char* rank_type(int rank) noexcept
{
    constexpr const char* types[] = {"double", "double[:]", "double[:, :]", "double[:, :, :]"};
    return types[rank];
}

// "name(double sigma, double[:] model, ...)" and " -> returns" when there is one.
template <class D>
constexpr void signature_text(const D& d, TextSink& sink) noexcept
{
    sink.put(d.name);
    sink.put("(");
    for (int p = 0; p < d.nparams; ++p) {
        sink.put(p ? ", " : "");
        sink.put(rank_type(d.params[p].rank));
        sink.put(" ");
        sink.put(d.params[p].name);
    }
    sink.put(")");
    if (d.returns != nullptr) {
        sink.put(" -> ");
        sink.put(d.returns);
    }
}

template <const auto& D>
constexpr auto make_doc() noexcept
{
    constexpr std::size_t size = [] {
        TextSink count{nullptr};
        signature_text(D, count);
        return count.size;
    }();
    std::array<char, size + 1> text{};
    TextSink sink{text.data()};
    signature_text(D, sink);
    return text;
}

// Every count the binding and the slot arrays rely on.
template <const auto& D>
constexpr bool well_formed() noexcept
{
    if (D.nparams > max_parameters || D.first_line < 1) {
        return false;
    }
    for (int p = 0; p < D.nparams; ++p) {
        const Parameter& q = D.params[p];
        if (q.name == nullptr || q.rank < 0 || q.rank > 3 || (q.rank == 0) != (p < D.ndoubles()) || q.line < 1) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// The function's doc: its signature text.
template <const auto& D>
inline constexpr auto doc_text = detail::make_doc<D>();

// The part of a description that the binding, the function object and the
// traceback entries read, without the parameter count in its type.
struct Signature {
    const char* name;
    Site site;
    const char* doc;
    const char* returns;
    int first_line;
    int nparams;
    const Parameter* params;
};

template <const auto& D>
inline constexpr Signature signature_of = [] {
    static_assert(detail::well_formed<D>(), "a parameter count, rank, order or line is off");
    return Signature{
        .name = D.name,
        .site = {D.qualname, D.file},
        .doc = doc_text<D>.data(),
        .returns = D.returns,
        .first_line = D.first_line,
        .nparams = D.nparams,
        .params = D.params,
    };
}();

// Interned parameter names, made at module execution; never released.
struct InternedNames {
    PyObject* names[max_parameters] = {};
};

template <const auto& D>
inline InternedNames interned_names_of;

}  // namespace vantrel
