# What the scripts share: the Debian packages they install, the CMake
# generator, and the loud notice for a suite that cannot run. Sourced by
# bash scripts, never run on its own.

# A notice that stands out in a long log, on standard error.
loud() {
  echo "######################################################################" >&2
  local line
  for line in "$@"; do echo "*** $line" >&2; done
  echo "######################################################################" >&2
}

# Whether a Debian package (name or name:arch) is installed.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs those of the packages that are missing: as root through apt-get,
# otherwise it names them. It never fails its caller: a suite whose tools are
# missing says so when it runs (and fails under CI=true).
#   install_packages "<what they are for>" [--recommends] package...
install_packages() {
  local purpose=$1
  shift
  local recommends=(--no-install-recommends)
  if [ "${1:-}" = --recommends ]; then
    recommends=()
    shift
  fi
  local missing=() package
  for package in "$@"; do
    installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    loud "missing packages for $purpose: ${missing[*]}" \
         "as root run: apt-get update && apt-get install -y ${missing[*]}"
    return 0
  fi
  echo "installing for $purpose: ${missing[*]}"
  if ! apt-get -o DPkg::Lock::Timeout=600 update -qq ||
     ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${recommends[@]}" \
       "${missing[@]}"; then
    loud "installing ${missing[*]} FAILED: $purpose will be skipped (a failure under CI=true)"
  fi
  return 0
}

# The CMake generator: Ninja where it is installed.
cmake_generator=()
if command -v ninja >/dev/null; then cmake_generator=(-G Ninja); fi
