#!/usr/bin/env bash
# Installs Arvex into a temporary prefix, builds examples/kernel_plugin against the installed
# package alone, runs its graph with the installed arvex-core, and checks the values its kernels
# computed, the kernel list and the pkg-config file.
# Usage: kernel_plugin_test.sh BUILD_DIR SOURCE_DIR CMAKE
set -euo pipefail
build_dir=$1
source_dir=$2
cmake=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "kernel plugin test: $*" >&2
  exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || fail "install failed: $(cat "$work/install.log")"
# Nothing from the source tree: the example is copied out before it is built.
cp -r "$source_dir/examples/kernel_plugin" "$work/example"
"$cmake" -S "$work/example" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  fail "configure failed: $(cat "$work/configure.log")"
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 || fail "build failed: $(cat "$work/build.log")"
library=$work/build/libexample_kernels.so
[[ -f $library ]] || fail "no $library"

core=$prefix/bin/arvex-core
run=$(timeout 60 "$core" --dylib "$library" --json "$work/example/graph.json" --workers 1 --system-threads 1 \
  --core-offset 0 --max-frames 3 --output "$work/run.log" 2>&1) || fail "run failed: $run $(cat "$work/run.log")"
reports=$(grep -c '^example report: 5.00 5.25 5.50 5.75$' "$work/run.log" || true)
[[ $reports == 3 ]] || fail "expected 3 reports of the scaled levels, got $reports: $(cat "$work/run.log")"

timeout 60 "$core" --dylib "$library" --list-kernels >"$work/list.txt" 2>&1 || fail "--list-kernels failed"
for kernel in example_level example_scale example_report; do
  grep -q "^$kernel  *$library\$" "$work/list.txt" || fail "$kernel not listed with its library: $(cat "$work/list.txt")"
done

# The public headers only, and the package files where find_package and pkg-config look.
[[ ! -e $prefix/include/values && ! -e $prefix/include/engine ]] || fail "private headers installed"
[[ -f $prefix/include/arvex/typed_kernel.hpp ]] || fail "public headers missing"
for file in lib/cmake/Arvex/ArvexConfig.cmake lib/cmake/Arvex/ArvexConfigVersion.cmake lib/pkgconfig/arvex.pc \
  bin/arvex-udp-send; do
  [[ -e $prefix/$file ]] || fail "$file not installed"
done
ls "$prefix"/lib/arvex/arvex_python_bridge*.so >/dev/null 2>&1 || fail "Python bridge module not installed"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --libs arvex | grep -q -- '-larvex_sdk' || fail "pkg-config does not give the SDK"
echo "kernel plugin test: built and ran against $prefix"
