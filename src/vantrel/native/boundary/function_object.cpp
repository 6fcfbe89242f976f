/*
 * Wraps a native vectorcall entry point in an object with the attributes that introspection
 * expects of a Python function. ready_function_type must succeed before the first new_function,
 * which allocates from the readied type. new_function makes the strings and the code object first,
 * then allocates the object, fills it and hands it to the garbage collector. From then on the
 * object owns a reference to each non-null object field; function_traverse reports them and
 * function_clear drops them.
 */
#include "boundary/function_object.hpp"

#include <cstddef>

#include "boundary/py_ref.hpp"

namespace vantrel {
namespace {

// The interpreter finds vectorcall and dict through the offsets in function_type. Each PyObject*
// here is an owned reference, so a new one must also be added to function_traverse, function_clear
// and new_function.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* globals;
    PyObject* code;
    PyObject* dict;
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// A function stored in the dictionary it holds as globals forms a reference cycle, which the
// collector can break only if these fields are visited.
int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    return 0;
}

// Py_CLEAR nulls a field before dropping its reference, so code run by the drop meets no dangling
// pointer, and the call from function_dealloc after a collection finds nothing left to drop.
int function_clear(PyObject* self)
{
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self)
{
    // Comes first because the drops below can run other code and start a collection, which must
    // not traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self); }

// Fetched through an instance, a function becomes a method bound to it, as in Python.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// Pickled by reference: __module__ plus this name.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(Function, annotations), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A null setter makes the attribute read-only. The __dict__ pair works through tp_dictoffset and
// creates the dictionary on first use.
PyGetSetDef function_getset[] = {
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "vantrel.native.linear_regressor_pseudo_huber_fast.native_function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without building the bound
    // method; this holds only while function_descr_get binds the instance as first argument.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function of the vantrel native core.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();

// A real code object with the function's parameters, file name and first line: the
// empty code object of that site, given the parameters.  (Not compiled from source: the
// interpreter's compiler can crash when an allocation fails.)  Run, it raises
// AssertionError; it is only there to be inspected.
PyObject* make_code(const Signature& sig)
{
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(sig.site.file, sig.name, sig.first_line)));
    Ref names(PyTuple_New(sig.nparams));
    Ref count(PyLong_FromLong(sig.nparams));
    Ref flags(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref replace(PyUnicode_FromString("replace"));
    // These names pair in order with args[1] to args[4]; args[0] is the code object whose replace
    // method is called. For six parameters co_argcount and co_nlocals are both 6, and replace
    // raises ValueError if co_nlocals differs from the length of co_varnames.
    Ref kwnames(Py_BuildValue("(ssss)", "co_argcount", "co_nlocals", "co_varnames", "co_flags"));
    if (!code || !names || !count || !flags || !replace || !kwnames) {
        return nullptr;
    }
    for (int p = 0; p < sig.nparams; ++p) {
        PyObject* name = PyUnicode_InternFromString(sig.params[p].name);
        if (name == nullptr) {
            return nullptr;
        }
        // The tuple steals the reference. Slots not yet filled are null, so an early return can
        // still release it.
        PyTuple_SET_ITEM(names.get(), p, name);
    }
    PyObject* args[] = {code.get(), count.get(), count.get(), names.get(), flags.get()};
    return PyObject_VectorcallMethod(replace.get(), args, 1, kwnames.get());
}

}  // namespace

bool ready_function_type() noexcept { return PyType_Ready(&function_type) == 0; }

PyObject* new_function(const Signature& sig, vectorcallfunc call, PyObject* module_name, PyObject* globals,
                       PyObject* annotations) noexcept
{
    Ref name(PyUnicode_FromString(sig.name));
    Ref doc(PyUnicode_FromString(sig.doc));
    // Skipped when a string failed, so that no further Python calls run with that exception
    // pending.
    Ref code(name && doc ? make_code(sig) : nullptr);
    if (!code) {
        return nullptr;
    }
    // The last step that can fail. The fields start uninitialised, so each must be set before the
    // object is tracked or released.
    Function* f = PyObject_GC_New(Function, &function_type);
    if (f == nullptr) {
        return nullptr;
    }
    f->vectorcall = call;
    f->name = Py_NewRef(name.get());
    // The same string serves as both names; release empties the Ref, so the extra reference for
    // name is taken first.
    f->qualname = name.release();
    f->module = Py_NewRef(module_name);
    f->doc = doc.release();
    f->annotations = Py_NewRef(annotations);
    f->globals = Py_NewRef(globals);
    f->code = code.release();
    f->dict = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace vantrel
