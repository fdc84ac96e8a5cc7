# Sourced by the scripts: the Python environment they install into and run
# with. The virtual environment the caller activated ($VIRTUAL_ENV), else
# the repository's own .venv, made with `python3 -m venv` from the python3
# first on the PATH. Never an interpreter outside a virtual environment:
# Debian's own python3 is externally managed (PEP 668) and refuses pip's
# installs, and a shared interpreter is no place for the pinned releases.

# The dependency sets, folders under deps/, in the order they build on each
# other.
oxa_dependency_sets() {
  local set
  for set in run model test bench; do
    [[ ! -d "deps/$set" ]] || echo "$set"
  done
}

# Fails with a line saying so unless $1 is CPython 3.11.
oxa_python_is_311() {
  if ! "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11) or sys.implementation.name != "cpython")' \
    2>/dev/null; then
    echo "the module is built for CPython 3.11; $1 is $("$1" --version 2>/dev/null || echo missing)" \
      "($(command -v "$1" || echo "$1")): put a 3.11 first on the PATH (or activate a 3.11 virtual environment)" >&2
    return 1
  fi
}

# oxa_env [make]: puts the environment's bin/ first on the PATH and exports
# VIRTUAL_ENV, so that python3, pip, cmake, ninja and pytest are the
# environment's and CMake's Python discovery finds it. With `make`, makes
# .venv when it is missing (or remakes it when its interpreter no longer
# runs or is not 3.11). Returns 1 when there is no environment to use.
oxa_env() {
  local venv
  if [[ -n "${VIRTUAL_ENV:-}" ]]; then
    venv=$VIRTUAL_ENV
    oxa_python_is_311 "$venv/bin/python3" || exit 2
  else
    venv=$PWD/.venv
    if ! oxa_python_is_311 "$venv/bin/python3" 2>/dev/null; then
      [[ "${1:-}" == make ]] || return 1
      oxa_python_is_311 python3 || exit 2
      echo "== making the virtual environment .venv with $(python3 --version) ($(command -v python3))"
      python3 -m venv --clear "$venv"
    fi
  fi
  export VIRTUAL_ENV=$venv
  export PATH="$venv/bin:$PATH"
  unset PYTHONHOME
}
