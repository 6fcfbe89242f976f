# Sourced by the project's commands: finds CPython 3.12, makes .venv with it and
# installs the package (editable, so a change to the C++ sources is rebuilt on import).
#   VANTREL_EXTRAS  extras to install besides the package (default: test)
#   VANTREL_DEPS    lock (default: the versions of requirements/lock.txt) or latest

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
# What is installed comes from the checked-in lock (requirements/lock.txt, made from
# pyproject's extras by scripts/lock), so that a run does not depend on the day it is made.
# VANTREL_DEPS=latest installs the newest versions that pyproject allows instead: the
# way to try an upgrade before refreshing the lock.
lock="$root/requirements/lock.txt"
deps="${VANTREL_DEPS:-lock}"
case "$deps" in
    lock) pins=(-c "$lock") ;;
    latest) pins=(--upgrade --upgrade-strategy eager) ;;
    *) echo "error: VANTREL_DEPS must be 'lock' (the default) or 'latest', not '$deps'" >&2; exit 1 ;;
esac
# The extras installed so far are kept, so that the commands do not undo each other.
wanted="${VANTREL_EXTRAS:-test}"
have="$(sed -n 1p "$stamp" 2>/dev/null || true)"
had_deps="$(sed -n 2p "$stamp" 2>/dev/null || true)"
extras="$(printf '%s\n' ${have//,/ } ${wanted//,/ } | sort -u | paste -sd, -)"
if [ ! -f "$stamp" ] || [ "$have" != "$extras" ] || [ "$had_deps" != "$deps" ] \
        || [ "$root/pyproject.toml" -nt "$stamp" ] || [ "$lock" -nt "$stamp" ]; then
    # pip first, at the lock's version, which reads pyproject's dependency groups.
    "$py" -m pip install --quiet "${pins[@]}" pip
    # Build dependencies live in the venv: an editable install rebuilds with them on import.
    "$py" -m pip install --quiet "${pins[@]}" --group "$root/pyproject.toml:build"
    "$py" -m pip install --quiet "${pins[@]}" --no-build-isolation \
        -Cbuild-dir="$root/build/cp312" --editable "$root[$extras]"
    printf '%s\n%s\n' "$extras" "$deps" >"$stamp"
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
