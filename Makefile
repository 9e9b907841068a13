# Entry points for a fresh Debian 12 machine: `make demo` and `make test`.
.PHONY: setup demo test test-under-load tsan fuzz bench format clean

ARVEX_CORE := build/release/src/program/arvex-core

setup:
	./scripts/setup.sh

demo: setup
	cmake --preset release
	cmake --build --preset release
	./scripts/build_mimo_example.sh build/release build/mimo
	./scripts/demo.sh $(ARVEX_CORE) build/mimo

test: setup
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug

# The suite with a CPU hog on every core beside it.
test-under-load: setup
	cmake --preset debug
	cmake --build --preset debug
	./scripts/test_under_load.sh

tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

fuzz: setup
	./scripts/fuzz.sh

bench: setup
	cmake --preset release
	cmake --build --preset release
	for b in build/release/bench/arvex_*_bench; do $$b; done
	./bench/network_rate.sh build/release
	/usr/bin/python3 bench/peer_compare.py build/release
	./scripts/build_mimo_example.sh build/release build/mimo
	/usr/bin/python3 bench/mimo_rate.py build/release build/mimo --frames 2000 --refine 1

format:
	find include src tests bench fuzz -name '*.hpp' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
