// The system headers of the native sources, parsed once per build (meson's cpp_pch) rather
// than once for each of the many kernel units.  Nothing of the project's own: a unit's CPU
// target must not reach what is compiled here.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include <immintrin.h>
