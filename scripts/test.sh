#!/usr/bin/env bash
# Runs every test: formatting, unit tests, the sanitizer build, the Windows layer under Wine
# and the integration tests against the built program and against its sanitizer build.
# On a machine where scripts/setup.sh has not run yet, it runs first.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -e build/setup-done ] || scripts/setup.sh

echo "== formatting"
git ls-files -z -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' | xargs -0 clang-format --dry-run --Werror

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
build-asan/unit_tests --gtest_brief=1
build-asan/ffmpeg_lookup/ffmpeg_lookup_tests --gtest_brief=1

echo "== fuzz targets (a brief bounded run each, from the seeds in fuzz/corpus/<name>)"
for fuzzer in build-fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name="${fuzzer##*/fuzz_}"
  # New inputs go to a scratch folder so the checked-in seeds stay small.
  found="$(mktemp -d)"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  "$fuzzer" -max_total_time=20 -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 "$found" "${seeds[@]}" 2>"$found.log" \
    || { tail -50 "$found.log" >&2; rm -rf "$found" "$found.log"; exit 1; }
  tail -1 "$found.log"
  rm -rf "$found" "$found.log"
done

echo "== Windows program, its platform layer and its integration tests under Wine"
scripts/win32-tests.sh build-win32

export TESVAN_TEST_CA_DIR="$PWD/build/test-ca"
for build in build build-asan; do
    echo "== integration tests ($build)"
    sanitized=0
    [ "$build" = build-asan ] && sanitized=1
    TESVAN_BINARY="$PWD/$build/TesvanoHost" TESVAN_TLS_BINARY="$PWD/$build/TesvanoHost-test-ca" \
        TESVAN_SANITIZED=$sanitized /usr/bin/python3 -m pytest tests/integration -q
done
