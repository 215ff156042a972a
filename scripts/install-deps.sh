#!/usr/bin/env bash
# Installs the Debian packages that building and testing zarv needs.
# Idempotent: packages already installed are skipped; apt-get runs only when
# something is missing, and sudo is used only when not running as root.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  git
  libsqlite3-dev
  nlohmann-json3-dev
  libutf8proc-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libboost-dev
  libtomlplusplus-dev
  libcli11-dev
  locales
  procps
  # A test that hangs prints the stack of every thread with gdb.
  gdb
  g++-mingw-w64-x86-64-posix
  wine
  wine64
  python3-websockets
  clang-14
  libclang-rt-14-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# The tool server's interoperability test runs the official client on Node,
# installed with npm into the build folder.  A Node from another source
# bundles its own npm and conflicts with Debian's npm package, so the commands
# are checked rather than the packages, and Debian's are installed only when
# one is missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
