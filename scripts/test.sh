#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test: the normal build,
# the sanitizer build, and the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE window

if [ -d tests/fuzz ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVANE_FUZZ=ON -DMORVANE_TESTS=ON -DMORVANE_BENCH=OFF
  cmake --build build-fuzz -j "$jobs" --target fuzz
  # Each target runs for a fixed time, so they run side by side.
  ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"
fi

# The Windows build of the core library, cross-compiled with mingw-w64, its tests run under Wine
# in a throw-away prefix, headless: no display, no Mono or Gecko prompts.
cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
wine_prefix=$(mktemp -d "${TMPDIR:-/tmp}/morvane-wine.XXXXXX")
cleanup_wine() {
  WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
  rm -rf "$wine_prefix"
}
trap cleanup_wine EXIT
(
  export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  # One Wine server stays for the whole run, so no test program starts while a server that its
  # last client left is shutting down. It starts before the prefix is made, which would start
  # one of its own.
  wineserver -p
  wineboot -i
  # The build lists each test program's cases by running it under Wine, so the prefix comes first.
  cmake --build build-windows -j "$jobs"
  ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 300
  # The server was made to stay, and a console host Wine started for a windowless program can
  # linger after it: both are ended rather than waited for.
  wineserver -k || true
)
