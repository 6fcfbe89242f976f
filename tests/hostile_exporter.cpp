// A test exporter that fills in whatever Py_buffer it is told to, right or wrong,
// ignoring the request's flags apart from refusing a writable request when read-only,
// and that counts its exports.
//
// It can also run Python code as exporters built from ctypes or cffi callbacks do:
// `on_get` is called before every export (an exception it raises refuses the export),
// and `on_release` in every release, with no care for an exception that may be pending
// and with whatever it raises left pending.
//
// fail_allocations(start, stop) makes allocations fail as _testcapi.set_nomemory does,
// but counts and fails only those of the thread that calls it: another thread's (such as
// pytest-xdist's channel to its controller) neither takes a failure meant for the call
// under test nor moves the count.
#include <Python.h>
#include <atomic>
#include <cstring>
#include <utility>

namespace {

// Builds a Python extension module around a buffer exporter whose geometry, refusals and hooks are
// set from Python, together with helpers that make calls and allocations fail on demand. The
// constructor stores the description and allocates zeroed memory, each request copies the stored
// fields into a view without checking that they agree, and the counters record how requests and
// releases balanced. The allocation hooks work apart from the exporter, through one process-wide
// state: arm them with fail_allocations, run the call under test, then put the saved allocators
// back.
constexpr int max_axes = 70;

// The three axis pointers are either null or point into the arrays held inline below them, so they
// need no freeing and live exactly as long as the object. mem and format are separate PyMem blocks
// owned by the object.
struct Exporter {
    PyObject_HEAD
    char* mem;
    Py_ssize_t nbytes, offset, len, itemsize;
    int ndim, readonly, fail;
    char* format;  // null: none given
    Py_ssize_t *shape, *strides, *suboffsets;
    Py_ssize_t shape_v[max_axes], strides_v[max_axes], suboffsets_v[max_axes];
    Py_ssize_t exports, gets, releases;
    PyObject *on_get, *on_release;  // callables or null
};

// Copies a Python sequence of integers into out and points *field at it. None or an absent
// argument leaves *field null, which is how a view says it has no such array; an empty sequence
// gives a non-null pointer instead. The length is not compared with ndim, so a mismatched pair can
// be exported.
int read_axes(PyObject* seq, Py_ssize_t* out, Py_ssize_t** field, const char* what)
{
    *field = nullptr;
    if (seq == nullptr || seq == Py_None) return 0;
    PyObject* fast = PySequence_Fast(seq, what);
    if (fast == nullptr) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    // Checked before the first write, since out has room for max_axes values: 70 fit, 71 are
    // refused.
    if (n > max_axes) {
        Py_DECREF(fast);
        PyErr_Format(PyExc_ValueError, "too many %s", what);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(fast, i));
        // -1 is also a legitimate value, for instance as a suboffset, so only a pending exception
        // marks a failed conversion.
        if (out[i] == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return -1;
        }
    }
    Py_DECREF(fast);
    *field = out;
    return 0;
}

// May run again on a live object to give it a new description. The first run relies on the type's
// allocation being zero-filled: the pointers it frees are then null and exports is 0.
int exporter_init(PyObject* op, PyObject* args, PyObject* kwds)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    static const char* kwlist[] = {"nbytes", "format", "itemsize", "ndim", "shape", "strides",
                                   "suboffsets", "offset", "len", "readonly", "fail", nullptr};
    Py_ssize_t nbytes = 0, itemsize = 8, offset = 0, len = -1;
    int ndim = 1, readonly = 0, fail = 0;
    PyObject *format = nullptr, *shape = nullptr, *strides = nullptr, *suboffsets = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n|$OniOOOnnpi", const_cast<char**>(kwlist),
                                     &nbytes, &format, &itemsize, &ndim, &shape, &strides,
                                     &suboffsets, &offset, &len, &readonly, &fail))
        return -1;
    // Outstanding views point into mem, format and the axis arrays, so replacing these under a
    // view would leave it dangling or silently changed.
    if (self->exports != 0) {
        PyErr_SetString(PyExc_BufferError, "exported");
        return -1;
    }
    if (nbytes < 0 || offset < 0 || offset > nbytes) {
        PyErr_SetString(PyExc_ValueError, "bad nbytes or offset");
        return -1;
    }
    PyMem_Free(self->mem);
    PyMem_Free(self->format);
    self->format = nullptr;
    self->mem = static_cast<char*>(PyMem_Calloc(nbytes > 0 ? nbytes : 1, 1));
    if (self->mem == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    self->nbytes = nbytes;
    self->offset = offset;
    // A negative len means everything from offset to the end: nbytes 80 and offset 16 give 64. An
    // explicit len is kept as given, even if it does not match the memory.
    self->len = len < 0 ? nbytes - offset : len;
    self->itemsize = itemsize;
    self->ndim = ndim;
    self->readonly = readonly;
    self->fail = fail;
    if (format != nullptr && format != Py_None) {
        char* s;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(format, &s, &n) < 0) return -1;
        // The object keeps its own copy, since views hand out this pointer after the bytes
        // argument may be gone. The extra byte is the terminating NUL that a bytes object carries
        // after its n bytes.
        self->format = static_cast<char*>(PyMem_Malloc(n + 1));
        if (self->format == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(self->format, s, n + 1);
    }
    if (read_axes(shape, self->shape_v, &self->shape, "shape") < 0) return -1;
    if (read_axes(strides, self->strides_v, &self->strides, "strides") < 0) return -1;
    if (read_axes(suboffsets, self->suboffsets_v, &self->suboffsets, "suboffsets") < 0) return -1;
    return 0;
}

// gets counts every request, including refused ones, while exports grows only once the view is
// filled. The hook runs before the refusal checks and before any field is read, so changes it
// makes to the exporter show up in this same export.
int exporter_getbuffer(PyObject* op, Py_buffer* view, int flags)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    self->gets++;
    if (self->on_get != nullptr) {
        PyObject* r = PyObject_CallNoArgs(self->on_get);
        if (r == nullptr) return -1;
        Py_DECREF(r);
    }
    if (self->fail == 1) {
        PyErr_SetString(PyExc_BufferError, "hostile exporter: refused");
        return -1;
    }
    if (self->fail == 2) {
        return -1;  // breaks the protocol: no exception set
    }
    if (self->readonly && (flags & PyBUF_WRITABLE)) {
        PyErr_SetString(PyExc_BufferError, "hostile exporter: read-only");
        return -1;
    }
    // The view's strong reference keeps the exporter alive, and with it the memory and arrays that
    // the pointers below borrow.
    view->obj = Py_NewRef(op);
    view->buf = self->mem + self->offset;
    view->len = self->len;
    view->readonly = self->readonly;
    view->itemsize = self->itemsize;
    view->format = self->format;
    view->ndim = self->ndim;
    view->shape = self->shape;
    view->strides = self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = nullptr;
    self->exports++;
    return 0;
}

void exporter_releasebuffer(PyObject* op, Py_buffer*)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    // Both counters move before the hook runs, so a hook that reads counts sees this release
    // already included.
    self->exports--;
    self->releases++;
    if (self->on_release != nullptr) {
        // Deliberately careless: a pending exception is neither set aside nor restored.
        Py_XDECREF(PyObject_CallNoArgs(self->on_release));
    }
}

int exporter_traverse(PyObject* op, visitproc visit, void* arg)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    Py_VISIT(self->on_get);
    Py_VISIT(self->on_release);
    return 0;
}

// Breaks reference cycles that go through a hook, such as a closure that refers to its own
// exporter. Py_CLEAR nulls the field before dropping the reference, so code run by the drop finds
// no stale pointer.
int exporter_clear(PyObject* op)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    Py_CLEAR(self->on_get);
    Py_CLEAR(self->on_release);
    return 0;
}

void exporter_dealloc(PyObject* op)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    // Untracked first, so that a collection started while the hooks are being dropped does not
    // traverse a half-destroyed object.
    PyObject_GC_UnTrack(op);
    exporter_clear(op);
    PyMem_Free(self->mem);
    PyMem_Free(self->format);
    Py_TYPE(op)->tp_free(op);
}

// Starts at mem itself, not at offset, so bytes outside the exported range can be checked too.
PyObject* exporter_raw(PyObject* op, PyObject*)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    return PyBytes_FromStringAndSize(self->mem, self->nbytes);
}

// Ignores readonly and outstanding exports: existing views see the new bytes at once. Shorter
// input leaves the tail unchanged.
PyObject* exporter_fill(PyObject* op, PyObject* arg)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    char* s;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(arg, &s, &n) < 0) return nullptr;
    if (n > self->nbytes) {
        PyErr_SetString(PyExc_ValueError, "too many bytes");
        return nullptr;
    }
    std::memcpy(self->mem, s, n);
    Py_RETURN_NONE;
}

PyObject* exporter_counts(PyObject* op, void*)
{
    Exporter* self = reinterpret_cast<Exporter*>(op);
    return Py_BuildValue("(nnn)", self->exports, self->gets, self->releases);
}

PyMethodDef exporter_methods[] = {
    {"raw", exporter_raw, METH_NOARGS, "the whole memory, as bytes"},
    {"fill", exporter_fill, METH_O, "overwrite the memory from its start"},
    {nullptr, nullptr, 0, nullptr},
};

// The member pointer is a template argument, so one getter and one setter serve both hooks without
// using the closure pointer.
template <PyObject* Exporter::*Field>
PyObject* get_hook(PyObject* op, void*)
{
    PyObject* h = reinterpret_cast<Exporter*>(op)->*Field;
    return Py_NewRef(h != nullptr ? h : Py_None);
}

// Deleting the attribute arrives as a null value and, like None, removes the hook.
template <PyObject* Exporter::*Field>
int set_hook(PyObject* op, PyObject* value, void*)
{
    if (value != nullptr && value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a hook must be callable or None");
        return -1;
    }
    // The old hook is released only after the new one is stored, because dropping it can run
    // Python code that reads this attribute.
    PyObject* old = reinterpret_cast<Exporter*>(op)->*Field;
    reinterpret_cast<Exporter*>(op)->*Field = value != nullptr && value != Py_None ? Py_NewRef(value) : nullptr;
    Py_XDECREF(old);
    return 0;
}

PyGetSetDef exporter_getset[] = {
    {"on_get", get_hook<&Exporter::on_get>, set_hook<&Exporter::on_get>, "called before each export", nullptr},
    {"on_release", get_hook<&Exporter::on_release>, set_hook<&Exporter::on_release>, "called in each release",
     nullptr},
    {"counts", exporter_counts, nullptr, "(exports now, requests, releases)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// call(f, values, kwnames): f's vectorcall with the positional values followed by the
// keyword ones, as the interpreter makes it but without allocating anything itself.
PyObject* call_without_allocating(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 3 || !PyTuple_Check(args[1]) || (args[2] != Py_None && !PyTuple_Check(args[2]))) {
        PyErr_SetString(PyExc_TypeError, "call(f, values: tuple, kwnames: tuple | None)");
        return nullptr;
    }
    PyObject* kwnames = args[2] == Py_None ? nullptr : args[2];
    // Keyword values sit at the end of the tuple: three values with one name give n = 2 positional
    // ones. The callee borrows the tuple's own item array, so no argument array has to be built.
    const Py_ssize_t n = PyTuple_GET_SIZE(args[1]) - (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "more keyword names than values");
        return nullptr;
    }
    return PyObject_Vectorcall(args[0], &PyTuple_GET_ITEM(args[1], 0), n, kwnames);
}

// Each saved allocator doubles as the context of the hook that replaces it, so this state must
// keep its address while the hooks are installed; the single static object below does.
struct FailingAllocations {
    PyMemAllocatorEx raw, mem, obj;  // the allocators that the hooks call through to
    std::atomic<unsigned long> thread;
    Py_ssize_t count, start, stop;
    bool installed;
};
FailingAllocations failing{};

// The allocations counted after start and up to stop (none after it when stop <= 0) fail.
bool allocation_fails() noexcept
{
    // The thread test comes before the count, so other threads never touch the plain counter. The
    // identifier is atomic because raw-domain allocations may happen without the GIL.
    if (PyThread_get_thread_ident() != failing.thread.load(std::memory_order_relaxed)) return false;
    ++failing.count;
    // With start 2 and stop 4, allocations 3 and 4 fail and the fifth succeeds; with stop 0,
    // everything from the third on fails. Failed attempts are counted as well.
    return failing.count > failing.start && (failing.stop <= 0 || failing.count <= failing.stop);
}

void* failing_malloc(void* ctx, size_t size)
{
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    return allocation_fails() ? nullptr : inner->malloc(inner->ctx, size);
}

void* failing_calloc(void* ctx, size_t n, size_t size)
{
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    return allocation_fails() ? nullptr : inner->calloc(inner->ctx, n, size);
}

// A refused realloc leaves the old block untouched and still owned by the caller, as the C
// contract requires.
void* failing_realloc(void* ctx, void* ptr, size_t size)
{
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    return allocation_fails() ? nullptr : inner->realloc(inner->ctx, ptr, size);
}

// Frees are neither counted nor refused. Blocks allocated before the hooks went in can be freed
// here, since they came from the same inner allocator.
void failing_free(void* ctx, void* ptr)
{
    auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
    inner->free(inner->ctx, ptr);
}

PyObject* fail_allocations(PyObject*, PyObject* args)
{
    Py_ssize_t start, stop = 0;
    if (!PyArg_ParseTuple(args, "n|n:fail_allocations", &start, &stop)) return nullptr;
    failing.count = 0;
    failing.start = start;
    failing.stop = stop;
    failing.thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    // A second call while installed only resets the window. Wrapping again would save the hook as
    // its own inner allocator, and the next allocation would recurse without end.
    if (!failing.installed) {
        const std::pair<PyMemAllocatorDomain, PyMemAllocatorEx*> domains[] = {
            {PYMEM_DOMAIN_RAW, &failing.raw}, {PYMEM_DOMAIN_MEM, &failing.mem}, {PYMEM_DOMAIN_OBJ, &failing.obj}};
        for (auto [domain, inner] : domains) {
            PyMem_GetAllocator(domain, inner);
            PyMemAllocatorEx hook = {inner, failing_malloc, failing_calloc, failing_realloc, failing_free};
            PyMem_SetAllocator(domain, &hook);
        }
        failing.installed = true;
    }
    Py_RETURN_NONE;
}

PyObject* restore_allocations(PyObject*, PyObject*)
{
    // Without installed hooks the saved allocators may be all zero, so they must not be put back;
    // the call then just disarms the thread.
    if (failing.installed) {
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &failing.raw);
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &failing.mem);
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failing.obj);
        failing.installed = false;
    }
    failing.thread.store(0, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_without_allocating)), METH_FASTCALL,
     "f's vectorcall with these values and keyword names, allocating nothing"},
    {"fail_allocations", fail_allocations, METH_VARARGS,
     "fail_allocations(start, stop=0): this thread's allocations after start and up to stop fail"},
    {"restore_allocations", restore_allocations, METH_NOARGS, "the allocators as before fail_allocations"},
    {nullptr, nullptr, 0, nullptr},
};

PyBufferProcs exporter_as_buffer = {exporter_getbuffer, exporter_releasebuffer};
PyTypeObject ExporterType = {PyVarObject_HEAD_INIT(nullptr, 0) "hostile_exporter.Exporter"};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "hostile_exporter", nullptr, -1, module_methods};

}  // namespace

// The type's slots are filled in here, before PyType_Ready, which inherits the ones left empty,
// among them the tp_free that deallocation calls.
PyMODINIT_FUNC PyInit_hostile_exporter()
{
    ExporterType.tp_basicsize = sizeof(Exporter);
    ExporterType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    ExporterType.tp_traverse = exporter_traverse;
    ExporterType.tp_clear = exporter_clear;
    ExporterType.tp_new = PyType_GenericNew;
    ExporterType.tp_init = exporter_init;
    ExporterType.tp_dealloc = exporter_dealloc;
    ExporterType.tp_as_buffer = &exporter_as_buffer;
    ExporterType.tp_methods = exporter_methods;
    ExporterType.tp_getset = exporter_getset;
    if (PyType_Ready(&ExporterType) < 0) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    if (PyModule_AddObjectRef(m, "Exporter", reinterpret_cast<PyObject*>(&ExporterType)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
