/*
 * Supplies constants and compile-time checks, and keeps no run-time state. signature_of turns a
 * description into the Signature that make_code and new_function read, while doc_text spells its
 * ranks out as parameter types. The parameter count is deduced from the braced list, and the
 * doubles must come before the arrays. Each step enumeration has its own step_line overload, which
 * gives the line to report when that step fails.
 */
#pragma once
// The three functions, each described once: its names, its parameters with their
// ranks and traceback lines, and its body's steps with theirs.  Everything the
// boundary, the bodies and the module need of a function derives from here.
//
// Kept regular (one field or one case a line) so that the tests can read it.

#include "boundary/signature.hpp"

namespace vantrel {

// Spelled out again in each qualname below, where a static_assert compares them, and in
// function_type's tp_name, where nothing does; a rename must cover that one by hand.
inline constexpr const char* module_name = "vantrel.native.linear_regressor_pseudo_huber_fast";
inline constexpr const char* module_file = "src/vantrel/native/linear_regressor_pseudo_huber_fast";

// A function's qualified name is the module's name, a dot and its own name.
template <class D>
constexpr bool qualified_in_module(const D& d) noexcept
{
    // Both strings advance together. A qualname shorter than the module name stops at its own
    // terminator, which differs from *s, so nothing past its end is read. The dot is tested before
    // q + 1 is used for the same reason.
    const char* q = d.qualname;
    for (const char* s = module_name; *s != '\0'; ++s, ++q) {
        if (*q != *s) {
            return false;
        }
    }
    return *q == '.' && detail::same_text(q + 1, d.name);
}

// ---------------------------------------------------------------------------
// linear_regressor_pseudo_huber_objective_func

inline constexpr FunctionDescription objective_description{
    .name = "linear_regressor_pseudo_huber_objective_func",
    .qualname = "vantrel.native.linear_regressor_pseudo_huber_fast.linear_regressor_pseudo_huber_objective_func",
    .file = module_file,
    .returns = "prim.double",
    .first_line = 6,
    .params = {
        {.name = "sigma", .rank = 0, .line = 8},
        {.name = "model", .rank = 1, .line = 9},
        {.name = "data", .rank = 3, .line = 10},
        {.name = "weight", .rank = 1, .line = 10},
        {.name = "scale", .rank = 1, .line = 11},
        {.name = "residual", .rank = 1, .line = 12},
    },
};

// Checks the names only. A wrong rank order or a line below 1 is caught by well_formed, once
// signature_of is instantiated for this description.
static_assert(qualified_in_module(objective_description));

// Scoped, so the three enumerations can share names such as residual and scale, and the argument's
// type selects the step_line overload.
enum class ObjectiveStep { residual, scale, zero_division, weight, result };

// objective_fast writes 16, 18 and 21 as literals for the residual, zero_division and result
// steps, so a change here must be made there too.
constexpr int step_line(ObjectiveStep step) noexcept
{
    switch (step) {
    case ObjectiveStep::residual: return 16;
    case ObjectiveStep::scale: return 17;
    case ObjectiveStep::zero_division: return 18;
    case ObjectiveStep::weight: return 19;
    case ObjectiveStep::result: return 21;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// linear_regressor_pseudo_huber_weighted_derivs

inline constexpr FunctionDescription weighted_derivs_description{
    .name = "linear_regressor_pseudo_huber_weighted_derivs",
    .qualname = "vantrel.native.linear_regressor_pseudo_huber_fast.linear_regressor_pseudo_huber_weighted_derivs",
    .file = module_file,
    .returns = nullptr,
    .first_line = 23,
    .params = {
        {.name = "sigma", .rank = 0, .line = 23},
        {.name = "lambda_b", .rank = 0, .line = 23},
        {.name = "model", .rank = 1, .line = 24},
        {.name = "data", .rank = 3, .line = 25},
        {.name = "weight", .rank = 1, .line = 25},
        {.name = "scale", .rank = 1, .line = 26},
        {.name = "residual", .rank = 1, .line = 27},
        {.name = "grad", .rank = 2, .line = 27},
        {.name = "atot", .rank = 1, .line = 28},
        {.name = "AlBtot", .rank = 2, .line = 28},
    },
};

// Ten parameters is exactly max_parameters, which sizes InternedNames; an eleventh needs that
// constant raised. Its ndoubles() is 2, for sigma and lambda_b.
static_assert(qualified_in_module(weighted_derivs_description));

enum class WeightedDerivsStep { residual, grad, scale, zero_division, rhop, Bterm, weight, sums, mirror };

constexpr int step_line(WeightedDerivsStep step) noexcept
{
    switch (step) {
    case WeightedDerivsStep::residual: return 31;
    case WeightedDerivsStep::grad: return 32;
    case WeightedDerivsStep::scale: return 33;
    case WeightedDerivsStep::zero_division: return 34;
    case WeightedDerivsStep::rhop: return 35;
    case WeightedDerivsStep::Bterm: return 36;
    case WeightedDerivsStep::weight: return 37;
    case WeightedDerivsStep::sums: return 37;
    case WeightedDerivsStep::mirror: return 44;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// linear_regressor_pseudo_huber_update_weights

inline constexpr FunctionDescription update_weights_description{
    .name = "linear_regressor_pseudo_huber_update_weights",
    .qualname = "vantrel.native.linear_regressor_pseudo_huber_fast.linear_regressor_pseudo_huber_update_weights",
    .file = module_file,
    .returns = nullptr,
    .first_line = 46,
    .params = {
        {.name = "sigma", .rank = 0, .line = 46},
        {.name = "model", .rank = 1, .line = 47},
        {.name = "data", .rank = 3, .line = 48},
        {.name = "weight", .rank = 1, .line = 48},
        {.name = "scale", .rank = 1, .line = 49},
        {.name = "residual", .rank = 1, .line = 50},
        {.name = "new_weight", .rank = 1, .line = 50},
    },
};

// With returns null the doc has no arrow: it starts with the name and "(double sigma, double[:]
// model, double[:, :, :] data" and ends with "double[:] new_weight)".
static_assert(qualified_in_module(update_weights_description));

enum class UpdateWeightsStep { residual, scale, zero_division, weight, rhop, new_weight };

// The last three steps report the same line, 56. update_weights_fast repeats 53 and 55 as
// literals, which must stay equal to the residual and zero_division cases.
constexpr int step_line(UpdateWeightsStep step) noexcept
{
    switch (step) {
    case UpdateWeightsStep::residual: return 53;
    case UpdateWeightsStep::scale: return 54;
    case UpdateWeightsStep::zero_division: return 55;
    case UpdateWeightsStep::weight: return 56;
    case UpdateWeightsStep::rhop: return 56;
    case UpdateWeightsStep::new_weight: return 56;
    }
    return 0;
}

}  // namespace vantrel
