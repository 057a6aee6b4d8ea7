#!/usr/bin/env bash
# Installs the Debian packages the project needs, makes the test certification authority, then
# builds the program, its test build over TLS, the sanitizer build of both and of the unit
# tests, the libFuzzer targets (clang) and the Windows cross build of the program (with OpenSSL,
# libcurl and GStreamer's WebRTC stack for mingw-w64 built once from Debian's sources into a cache
# outside the checkout) and its program folder, build-win32/dist.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase_started=$SECONDS
took() { echo "== $1 took $((SECONDS - phase_started)) s"; phase_started=$SECONDS; }

mapfile -t packages < <(grep -v '^#' scripts/packages.txt | grep -v '^$')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
took "packages"

jobs=$(nproc)
# The test certification authority that only the test build TesvanoHost-test-ca trusts.
scripts/make-test-ca.sh build/test-ca
test_ca="-DTESVAN_TEST_CA=$PWD/build/test-ca/ca.pem"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug "$test_ca"
cmake --build build -j "$jobs"
took "Debug build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESVAN_SANITIZE=ON "$test_ca"
cmake --build build-asan -j "$jobs" --target unit_tests ffmpeg_lookup_tests TesvanoHost TesvanoHost-test-ca \
  fake_game fake_game_client input_driver
took "sanitizer build"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESVAN_FUZZ=ON -DTESVAN_TESTS=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz
took "fuzz build"
win32_deps="$(JOBS="$jobs" scripts/win32-deps.sh)"
win32_gstreamer="$(JOBS="$jobs" scripts/win32-gstreamer.sh)"
took "Windows libraries"
cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DTESVAN_WIN32_DEPS="$win32_deps" -DTESVAN_WIN32_GSTREAMER="$win32_gstreamer"
cmake --build build-win32 -j "$jobs"
took "Windows build"
echo "== setup took $((SECONDS - started)) s"
# Tells scripts/test.sh that the setup has been done.
touch build/setup-done
