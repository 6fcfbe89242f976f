/*
 * Matches the values of a vectorcall to the parameters of a signature and raises TypeError when
 * they do not fit. Calls that bind_arguments cannot settle by position alone arrive here. The
 * interned names must be filled before any keyword is bound, since lookup compares against them
 * first by pointer and then by text. The slots receive borrowed references, valid only while the
 * caller keeps the arguments alive.
 */
#include "boundary/arguments.hpp"

namespace vantrel {
namespace {

[[nodiscard]] bool count_error(const Signature& sig, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
                 "exactly", static_cast<Py_ssize_t>(sig.nparams), sig.nparams == 1 ? "" : "s", given);
    return false;
}

// Index of the parameter named `key`, -1 if none, -2 with TypeError if `key` is not
// a string.  Interned names match by identity; anything else by its text.
int parameter_index(const Signature& sig, const InternedNames& interned, PyObject* key)
{
    // The pointer pass needs no type check, because a key identical to an interned name is a
    // string.
    for (int p = 0; p < sig.nparams; ++p) {
        if (interned.names[p] == key) {
            return p;
        }
    }
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return -2;
    }
    for (int p = 0; p < sig.nparams; ++p) {
        if (PyUnicode_Compare(key, interned.names[p]) == 0) {
            return p;
        }
    }
    return -1;
}

}  // namespace

bool intern_parameter_names(const Signature& sig, InternedNames& interned) noexcept
{
    for (int p = 0; p < sig.nparams; ++p) {
        // Names already present are kept, so a call after a failed one fills only the gaps.
        if (interned.names[p] == nullptr) {
            interned.names[p] = PyUnicode_InternFromString(sig.params[p].name);
            if (interned.names[p] == nullptr) {
                return false;
            }
        }
    }
    return true;
}

bool bind_any_arguments(const Signature& sig, const InternedNames& interned, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames, PyObject** slots) noexcept
{
    const Py_ssize_t k = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (k != sig.nparams) {
            return count_error(sig, k);
        }
        for (Py_ssize_t p = 0; p < k; ++p) {
            slots[p] = args[p];
        }
        return true;
    }
    if (k > sig.nparams) {
        return count_error(sig, k);
    }
    // Null marks a parameter still without a value; the last loop looks for it.
    for (Py_ssize_t p = 0; p < sig.nparams; ++p) {
        slots[p] = p < k ? args[p] : nullptr;
    }
    for (Py_ssize_t t = 0; t < nkw; ++t) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, t);
        const int p = parameter_index(sig, interned, key);
        if (p == -2) {
            return false;
        }
        // Keyword values follow the k positional ones in args: with k = 2, the first keyword
        // naming parameter 4 puts args[2] into slots[4]. An index below k was already filled by
        // position, and -1 falls through to the unknown-name error.
        if (p >= k) {
            slots[p] = args[k + t];
        }
        else if (p >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
            return false;
        }
        else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            return false;
        }
    }
    // The count reported is the index of the first gap: with 5 parameters, 2 positional values and
    // keywords for the last two, the message says 2 given.
    for (Py_ssize_t p = k; p < sig.nparams; ++p) {
        if (slots[p] == nullptr) {
            return count_error(sig, p);
        }
    }
    return true;
}

}  // namespace vantrel
