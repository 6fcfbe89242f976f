# Sourced by the project's commands: finds CPython 3.12, makes .venv with it and
# installs the package (editable, so a change to the C++ sources is rebuilt on import).
#   VANTREL_EXTRAS  extras to install besides the package (default: test)

set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"

find_python312() {
    local c
    # A pyenv shim answers for versions that are not selected with an error, so
    # every candidate is asked to run, not just looked up.
    for c in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.12 2>/dev/null | head -n1)/bin/python3.12" python3; do
        [ -n "$c" ] || continue
        if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
            "$c" -c 'import sys; print(sys.executable)'
            return 0
        fi
    done
    return 1
}

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    if ! py312="$(find_python312)"; then
        echo "error: CPython 3.12 was not found. Install it (for example 'pyenv install 3.12')" >&2
        echo "       so that 'python3.12' or 'pyenv prefix 3.12' finds it, then run this again." >&2
        exit 1
    fi
    rm -rf "$venv"
    "$py312" -m venv "$venv"
fi

py="$venv/bin/python"
stamp="$venv/.vantrel-installed"
# The extras installed so far are kept, so that the commands do not undo each other.
wanted="${VANTREL_EXTRAS:-test}"
have="$(cat "$stamp" 2>/dev/null || true)"
extras="$(printf '%s\n' ${have//,/ } ${wanted//,/ } | sort -u | paste -sd, -)"
if [ ! -f "$stamp" ] || [ "$have" != "$extras" ] || [ "$root/pyproject.toml" -nt "$stamp" ]; then
    "$py" -m pip install --quiet --upgrade pip
    # Build dependencies live in the venv: an editable install rebuilds with them on import.
    "$py" -m pip install --quiet "meson-python>=0.18" "meson>=1.2" ninja
    "$py" -m pip install --quiet --no-build-isolation \
        -Cbuild-dir="$root/build/cp312" --editable "$root[$extras]"
    printf '%s' "$extras" >"$stamp"
fi

# The pytest-xdist arguments of a run with interpreter $1: as many workers as the
# processors this process may use (or VANTREL_TEST_WORKERS), tests of one xdist_group on
# one worker; nothing where xdist is not installed.  Arguments given later override these.
xdist_args() {
    local workers="${VANTREL_TEST_WORKERS:-$("$1" -c 'import os; print(len(os.sched_getaffinity(0)))')}"
    if "$1" -c 'import xdist' 2>/dev/null && [ "$workers" != 0 ]; then
        printf '%s\n' -n "$workers" --dist loadgroup
    fi
}
