#pragma once
// The road of a call: bind the arguments, convert the doubles, acquire one
// DoubleView per array (in parameter order), run the body over the views, and
// release every buffer (by destructors, on every path).  A failure at any step adds
// the function's traceback entry at that step's line and returns.

#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "boundary/arguments.hpp"
#include "boundary/buffer_holder.hpp"
#include "boundary/double_view.hpp"
#include "boundary/signature.hpp"
#include "boundary/traceback.hpp"

namespace vantrel {

namespace detail {

// Last acquired, first released, as the holders' destructors would; the thread
// state is looked up once for all of them.
template <std::size_t K>
void release_all(std::array<BufferHolder, K>& holders, PyObject* const* objs) noexcept
{
    if constexpr (K > 0) {
        PyThreadState* ts = PyThreadState_Get();
        for (std::size_t k = K; k-- > 0;) {
            holders[k].release(ts, objs[k]);
        }
    }
}

template <std::size_t NDoubles, int... Ranks, std::size_t... I>
[[nodiscard]] bool acquire_arrays(const Signature& sig, PyObject* const* objs,
                                  std::array<BufferHolder, sizeof...(Ranks)>& holders,
                                  std::tuple<DoubleView<Ranks>...>& views, std::index_sequence<I...>) noexcept
{
    int failed_at = -1;
    const bool ok = ((acquire_view(objs[I], holders[I], std::get<I>(views)) || (failed_at = int(I), false)) && ...);
    if (!ok) {
        return fail_at(sig.site, sig.params[NDoubles + failed_at].line);
    }
    return true;
}

template <const auto& D, int NDoubles, int... Ranks, class Body>
PyObject* run_call(Body body, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept
{
    // The slot array is sized by the description that the binding reads.
    static_assert(NDoubles + int(sizeof...(Ranks)) == D.nparams && D.nparams <= max_parameters);
    constexpr const Signature& sig = signature_of<D>;
    PyObject* slots[D.nparams];
    if (!bind_arguments(sig, interned_names_of<D>, args, nargsf, kwnames, slots)) {
        return fail_at(sig.site, sig.first_line);
    }
    std::array<double, NDoubles> doubles;
    for (int p = 0; p < NDoubles; ++p) {
        if (!to_double(slots[p], doubles[p])) {
            return fail_at(sig.site, sig.params[p].line);
        }
    }
    std::array<BufferHolder, sizeof...(Ranks)> holders;
    std::tuple<DoubleView<Ranks>...> views;
    if (!acquire_arrays<NDoubles>(sig, slots + NDoubles, holders, views, std::index_sequence_for<decltype(Ranks)...>{})) {
        return nullptr;
    }
    PyObject* result = std::apply(
        [&](const auto&... v) { return std::apply([&](auto... d) { return body(d..., v...); }, doubles); }, views);
    release_all(holders, slots + NDoubles);
    return result;
}

}  // namespace detail

// Runs `body(doubles..., views...)` for a call of the function described by D; the
// counts and ranks come from D.  The holders release every buffer when this returns,
// whatever the outcome.
template <const auto& D, class Body>
PyObject* run_call(Body body, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept
{
    constexpr int ndoubles = D.ndoubles();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return detail::run_call<D, ndoubles, D.params[ndoubles + I].rank...>(body, args, nargsf, kwnames);
    }(std::make_index_sequence<std::size_t(D.nparams - ndoubles)>{});
}

}  // namespace vantrel
