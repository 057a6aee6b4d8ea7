#!/usr/bin/env bash
# Runs every test: formatting, unit tests, the sanitizer build, the Windows layer under Wine
# and the integration tests against the built program. Run scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== formatting"
git ls-files -z -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' | xargs -0 clang-format --dry-run --Werror

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 build-asan/unit_tests --gtest_brief=1

echo "== Windows program, its platform layer and its integration tests under Wine"
scripts/win32-tests.sh build-win32

echo "== integration tests"
TESVAN_BINARY="$PWD/build/TesvanoHost" /usr/bin/python3 -m pytest tests/integration -q
