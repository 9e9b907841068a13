#!/usr/bin/env bash
# Builds the MIMO receiver example (examples/mimo) as a user would: against Arvex installed from
# BUILD_DIR into OUT_DIR/prefix, into OUT_DIR (libmimo_kernels.so and mimo-send).
# Usage: build_mimo_example.sh BUILD_DIR OUT_DIR
set -euo pipefail
build_dir=${1:?usage: build_mimo_example.sh BUILD_DIR OUT_DIR}
out=${2:?usage: build_mimo_example.sh BUILD_DIR OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cmake --install "$build_dir" --prefix "$out/prefix" >"$out/install.log"
cmake -S examples/mimo -B "$out" -DCMAKE_PREFIX_PATH="$out/prefix" -DCMAKE_BUILD_TYPE=Release >"$out/configure.log"
cmake --build "$out" -j 2
