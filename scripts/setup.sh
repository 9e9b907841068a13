#!/usr/bin/env bash
# Installs the Debian 12 packages Arvex builds and tests with, and nothing else.
# Idempotent: it only asks apt for what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libspdlog-dev libcli11-dev nlohmann-json3-dev
  python3 python3-dev
  python3-numpy python3-matplotlib python3-pytest  # the Python front end (python/) and its tests
  python3-pip python3-venv python3-setuptools  # `pip install ./python` into a venv, offline
  libconcurrentqueue-dev
  libatomic-queue-dev
  libtbb-dev  # only the benchmarks' peer (oneTBB's flow graph)
  libfftw3-dev libeigen3-dev  # the MIMO example's kernels (FFT, linear algebra)
  clang libclang-rt-14-dev  # only the fuzz targets (libFuzzer)
  graphviz  # only the tests that render --dump-dot drawings
  stress-ng  # only `make test-under-load` (a CPU hog beside the suite)
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
