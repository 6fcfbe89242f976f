"""The three functions: their names, parameters, ranks, traceback files and lines, and
small example arguments."""

MODULE = "vantrel.native.linear_regressor_pseudo_huber_fast"
NATIVE_PREFIX = "src/vantrel/native/"
FAST_FILE = "src/vantrel/native/linear_regressor_pseudo_huber_fast"
KERNEL_FILE = "src/vantrel/native/linear_regressor_fast"
HUBER_FILE = "src/vantrel/native/pseudo_huber_influence_func"

OBJECTIVE = MODULE + ".linear_regressor_pseudo_huber_objective_func"
DERIVS = MODULE + ".linear_regressor_pseudo_huber_weighted_derivs"
UPDATE = MODULE + ".linear_regressor_pseudo_huber_update_weights"
RESIDUAL_KERNEL = "src.vantrel.native.linear_regressor_fast.linear_regressor_calc_residual"
GRAD_KERNEL = "src.vantrel.native.linear_regressor_fast.linear_regressor_calc_grad"
SUMS_KERNEL = "src.vantrel.native.linear_regressor_fast.increment_weighted_deriv_sums"
RHOP_KERNEL = "src.vantrel.native.pseudo_huber_influence_func.pseudo_huber_rhop"

# The three functions by a short kind, with their parameters and the traceback line of a
# failure of each argument (binding failures are reported at the function's first line).
NAMES = {
    "objective": "linear_regressor_pseudo_huber_objective_func",
    "derivs": "linear_regressor_pseudo_huber_weighted_derivs",
    "update": "linear_regressor_pseudo_huber_update_weights",
}
DOTTED = {"objective": OBJECTIVE, "derivs": DERIVS, "update": UPDATE}
PARAMS = {
    "objective": ("sigma", "model", "data", "weight", "scale", "residual"),
    "derivs": ("sigma", "lambda_b", "model", "data", "weight", "scale", "residual", "grad",
               "atot", "AlBtot"),
    "update": ("sigma", "model", "data", "weight", "scale", "residual", "new_weight"),
}
RANK = dict(model=1, data=3, weight=1, scale=1, residual=1, grad=2, atot=1, AlBtot=2,
            new_weight=1)
BIND_LINE = {"objective": 6, "derivs": 23, "update": 46}
ARG_LINE = {
    "objective": dict(sigma=8, model=9, data=10, weight=10, scale=11, residual=12),
    "derivs": dict(sigma=23, lambda_b=23, model=24, data=25, weight=25, scale=26, residual=27,
                   grad=27, atot=28, AlBtot=28),
    "update": dict(sigma=46, model=47, data=48, weight=48, scale=49, residual=50, new_weight=50),
}
# The line of each step of a function's body, where a failure of that step is reported.
STEP_LINE = {
    "objective": dict(residual=16, scale=17, zero_division=18, weight=19, result=21),
    "derivs": dict(residual=31, grad=32, scale=33, zero_division=34, rhop=35, Bterm=36, weight=37,
                   sums=37, mirror=44),
    "update": dict(residual=53, scale=54, zero_division=55, weight=56, rhop=56, new_weight=56),
}
# The line of each failing access of a kernel, by what it reaches for.
KERNEL_LINE = {
    "residual": dict(row=9, coefficient=11, intercept=13),
    "grad": dict(coefficient=27, intercept=29),
    "sums": dict(first_order=42, diagonal=44, diagonal_intercept=46, intercept_first_order=48,
                 intercept_diagonal=49, coupling=54, coupling_intercept=56,
                 intercept_coupling=59, intercept_coupling_intercept=61),
    "rhop": dict(zero_division=11),
}
# The kernels' traceback entries by the names of KERNEL_LINE.
KERNEL_SITE = {"residual": (RESIDUAL_KERNEL, KERNEL_FILE), "grad": (GRAD_KERNEL, KERNEL_FILE),
               "sums": (SUMS_KERNEL, KERNEL_FILE), "rhop": (RHOP_KERNEL, HUBER_FILE)}
# The last array parameter of each function: the one acquired last.
LAST = {"objective": "residual", "derivs": "AlBtot", "update": "new_weight"}


def step_entry(kind, step):
    """The function's own traceback entry of a failure at ``step`` of its body."""
    return (DOTTED[kind], FAST_FILE, STEP_LINE[kind][step])


def kernel_entry(kernel, access):
    """A kernel's traceback entry of a failure at ``access`` (see KERNEL_LINE)."""
    return (*KERNEL_SITE[kernel], KERNEL_LINE[kernel][access])


def two_item_example(kind):
    """Fresh arguments of one small data set (two items of two rows), by parameter name."""
    import numpy as np

    values = dict(
        sigma=1.5, lambda_b=0.75,
        model=np.array([2.0, 1.0, -0.5, 0.25]),
        data=np.array([[[3.0, 5.0], [1.0, -2.0]], [[0.5, 1.0], [-4.0, 2.5]]]),
        weight=np.array([1.0, 0.5]), scale=np.array([2.0, 0.75]),
        residual=np.zeros(2), grad=np.zeros((2, 2)), atot=np.zeros(4),
        AlBtot=np.zeros((4, 4)), new_weight=np.zeros(2))
    return {p: values[p] for p in PARAMS[kind]}


def worked_example(kind):
    """The worked example (one item, one row, two columns) as fresh arrays, by parameter name."""
    import numpy as np

    values = dict(sigma=1.0, lambda_b=1.0, model=np.array([2.0, 1.0]),
                  data=np.array([[[3.0, 5.0]]]), weight=np.array([1.0]),
                  scale=np.array([2.0]), residual=np.zeros(1), grad=np.zeros((1, 2)),
                  atot=np.zeros(2), AlBtot=np.zeros((2, 2)), new_weight=np.zeros(1))
    return {p: values[p] for p in PARAMS[kind]}
