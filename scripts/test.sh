#!/usr/bin/env bash
# Runs every test: formatting, unit tests, the sanitizer build, the fuzz targets, the Windows layer
# under Wine and the integration tests against the built program and against its sanitizer build.
# On a machine where scripts/setup.sh has not run yet, it runs first.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -e build/setup-done ] || scripts/setup.sh
started=$SECONDS

phase_started=$SECONDS
took() { echo "   took $((SECONDS - phase_started)) s"; phase_started=$SECONDS; }

echo "== formatting"
git ls-files -z -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' | xargs -0 clang-format --dry-run --Werror
# A file's first named namespace is its folder's (tesvan::<folder> or one nested in it; core's may be tesvan).
git ls-files -- 'src/*.h' 'src/*.cpp' | xargs awk 'FNR == 1 { split(FILENAME, p, "/"); seen = 0 } !seen && /^namespace [a-z_:]+ \{/ { seen = 1; if ($2 != "tesvan::" p[2] && index($2, "tesvan::" p[2] "::") != 1 && !(p[2] == "core" && ($2 == "tesvan" || $2 == "tesvan::json"))) { print FILENAME ": namespace " $2 " is not tesvan::" p[2]; bad = 1 } } END { exit bad }'
took

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"
took

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
# Set for these two only: the integration runs below choose their own.
sanitizers=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1)
"${sanitizers[@]}" build-asan/unit_tests --gtest_brief=1
"${sanitizers[@]}" build-asan/ffmpeg_lookup/ffmpeg_lookup_tests --gtest_brief=1
took

echo "== fuzz targets (a brief bounded run each, side by side, from the seeds in fuzz/corpus/<name>)"
fuzz_one() {
    local fuzzer=$1 name="${1##*/fuzz_}" found seeds=()
    # New inputs go to a scratch folder so the checked-in seeds stay small.
    found="$(mktemp -d)"
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    if "$fuzzer" -max_total_time=20 -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 "$found" "${seeds[@]}" \
        2>"$found.log"; then
        echo "$name: $(tail -1 "$found.log")"
        rm -rf "$found" "$found.log"
    else
        echo "$name failed:"
        tail -50 "$found.log"
        rm -rf "$found" "$found.log"
        return 1
    fi
}
fuzz_pids=()
for fuzzer in build-fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    fuzz_one "$fuzzer" &
    fuzz_pids+=($!)
done
for pid in "${fuzz_pids[@]}"; do wait "$pid"; done
took

# The integration runs spend most of their time waiting on the programs they start, and share
# nothing (each test has its own home folder, display, ports and network namespace): the two Linux
# runs go side by side, each into a log of its own that is shown whole once it has ended, and the
# run under Wine follows. They start after the CPU-bound steps above. On a two-core machine with
# all three runs and the fuzzers side by side, real-time tests failed now and then: Wine's process
# starts, and a player's video after a stall.
logs="$(mktemp -d)"
# Each run gets a process group of its own, so that an early end of this script ends all of it.
set -m
declare -A pids=()
start_run() {
    local name=$1
    shift
    ( begun=$SECONDS; status=0; "$@" || status=$?
      echo "   took $((SECONDS - begun)) s"; exit "$status" ) >"$logs/$name.log" 2>&1 &
    pids[$name]=$!
}
stop_runs() {
    local pid
    for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    wait || true
    rm -rf "$logs"
}
trap stop_runs EXIT
trap 'exit 130' INT TERM

export TESVAN_TEST_CA_DIR="$PWD/build/test-ca"
status=0
finish_run() {
    local name=$1 run_status=0
    wait "${pids[$name]}" || run_status=$?
    unset "pids[$name]"
    echo "== $name"
    cat "$logs/$name.log"
    [ "$run_status" = 0 ] || { echo "   failed with exit status $run_status"; status=1; }
}
for build in build build-asan; do
    sanitized=0
    [ "$build" = build-asan ] && sanitized=1
    start_run "integration tests ($build)" env TESVAN_BINARY="$PWD/$build/TesvanoHost" \
        TESVAN_TLS_BINARY="$PWD/$build/TesvanoHost-test-ca" TESVAN_SANITIZED=$sanitized \
        /usr/bin/python3 -m pytest tests/integration -q -p no:cacheprovider
done
finish_run "integration tests (build)"
finish_run "integration tests (build-asan)"
wine_run="Windows program, its platform layer and its integration tests under Wine"
start_run "$wine_run" scripts/win32-tests.sh build-win32
finish_run "$wine_run"
echo "== everything took $((SECONDS - started)) s"
exit "$status"
