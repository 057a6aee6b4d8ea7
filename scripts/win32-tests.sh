#!/usr/bin/env bash
# Cross-builds the Windows program (every source file of the product) and its program folder, the
# tests of its platform layer and the Windows stand-ins of the outside programs with mingw-w64, then
# runs under Wine, in a private Wine prefix kept inside the build folder, the platform tests and the
# integration tests against the program folder's TesvanoHost.exe. As root, the whole Wine session
# (wineserver and Wine's services included) runs in a network namespace of its own that holds only
# loopback-range addresses, so that the WebRTC tests find an ICE candidate and send nothing away.
#
#   scripts/win32-tests.sh [build-folder]     (default: <repo>/build-win32)
#
# TESVAN_WIN32_PYTEST names one pytest file to run in place of the platform and integration tests
# (scripts/bench.sh runs the Wine session figures so), with its printed lines shown.
#
# Needs the Debian packages of scripts/packages.txt; OpenSSL and libcurl for mingw-w64 come from
# scripts/win32-deps.sh, GStreamer's WebRTC stack from scripts/win32-gstreamer.sh (built once, then
# cached). Runs without interaction; exits non-zero when the build or any test fails.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-win32}"

missing=()
for tool in cmake ninja ctest x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -d /usr/src/googletest ]] || missing+=("/usr/src/googletest")
if ((${#missing[@]})); then
    echo "win32-tests: missing ${missing[*]}; install the packages listed at the top of $0" >&2
    exit 1
fi

# Seconds since the epoch: the run may go on in a second process, inside the network namespace.
started=${TESVAN_WIN32_TESTS_STARTED:-$(date +%s)}
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# The libraries' prefixes the build folder was made with, while they are still complete; else the cache's.
cached_prefix() {
    local prefix
    prefix="$(sed -n "s/^$1:PATH=//p" "$build/CMakeCache.txt" 2>/dev/null || true)"
    if [[ -z $prefix || ! -f $prefix/.complete ]]; then
        prefix="$("$repo/scripts/$2")"
    fi
    echo "$prefix"
}
deps="$(cached_prefix TESVAN_WIN32_DEPS win32-deps.sh)"
gstreamer="$(cached_prefix TESVAN_WIN32_GSTREAMER win32-gstreamer.sh)"

if [[ -z ${TESVAN_PRIVATE_NETWORK:-} ]]; then
    echo "== build ($build)"
    build_started=$SECONDS
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
        -DTESVAN_WIN32_DEPS="$deps" -DTESVAN_WIN32_GSTREAMER="$gstreamer" >/dev/null
    cmake --build "$build" ${JOBS:+-j "$JOBS"}
    echo "   built in $((SECONDS - build_started)) s"

    # Wine's services (nsiproxy among them, which tells a program its network interfaces) are
    # started by the wineserver: the whole session must begin inside the namespace.
    if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
        export TESVAN_WIN32_TESTS_STARTED=$started
        exec /usr/bin/python3 "$repo/tests/integration/private_network.py" "${BASH_SOURCE[0]}" "$build"
    fi
    echo "   (not root: the WebRTC tests are skipped)"
fi

# Wine keeps its state in the prefix and also writes under HOME and the XDG folders: all of it stays in
# the build folder, away from the user's own Wine set-up.
scratch="$build/wine-home"
mkdir -p "$scratch"/{config,data,cache,state,tmp,run}
chmod 700 "$scratch/run"
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No menu entries, no debugger pop-up, and no offer to download Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
export HOME="$scratch"
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
export XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/run"
export TMPDIR="$scratch/tmp"
unset DISPLAY WAYLAND_DISPLAY

# shellcheck disable=SC2317  # called through the trap
stop_wineserver() {
    local status=$?
    if [[ -n ${desktop_keeper:-} ]]; then kill "$desktop_keeper" 2>/dev/null || true; fi
    # -k only asks the server to exit; -w waits until it has, so the build folder can be removed right
    # after.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    exit "$status"
}
trap stop_wineserver EXIT

# A prefix without the marker was interrupted while being made: it is made again.
ready="$WINEPREFIX/.tesvan-prefix-ready"
if [[ ! -f "$ready" ]]; then
    echo "== Wine prefix ($WINEPREFIX)"
    prefix_started=$SECONDS
    rm -rf "$WINEPREFIX"
    log="$scratch/prefix.log"
    wineboot -i >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    settings="$scratch/prefix-settings.reg"
    cat >"$settings" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Graphics"="null"
"Audio"=""

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Control Panel\Mouse]
"MouseSpeed"="0"
"MouseThreshold1"="0"
"MouseThreshold2"="0"
REG
    wine regedit /S "$(winepath -w "$settings")" >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    wineserver -w
    touch "$ready"
    echo "   made in $((SECONDS - prefix_started)) s"
fi

# One persistent server for every test program, started here; the first program started with it
# pays for the start-up. A server of this prefix left from an earlier run lives in another
# namespace, so it is shut down first.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1
# The first program that needs Wine's desktop (any window, also GLib's hidden one) starts its
# process, which keeps that program's standard error: a test's pipe would then stay open after the
# program under test has ended. The desktop is started here, away from any pipe, and kept for the run.
desktop_ready="$scratch/tmp/desktop.ready"
rm -f "$desktop_ready"
wine "$build/fixtures/win32-tool.exe" hold-desktop "$(winepath -w "$desktop_ready")" </dev/null >/dev/null 2>&1 &
desktop_keeper=$!
for ((i = 0; i < 240; i++)); do
    [[ -f $desktop_ready ]] && break
    kill -0 "$desktop_keeper" 2>/dev/null || break
    sleep 0.5
done
[[ -f $desktop_ready ]] || { echo "win32-tests: Wine's desktop did not start" >&2; exit 1; }

status=0
if [[ -n ${TESVAN_WIN32_PYTEST:-} ]]; then
    TESVAN_BINARY="$build/dist/TesvanoHost.exe" TESVAN_FIXTURES="$build/fixtures" /usr/bin/python3 -m pytest \
        "$TESVAN_WIN32_PYTEST" -q -s -p no:cacheprovider || status=$?
    exit "$status"
fi

echo "== platform tests"
tests_started=$SECONDS
# The test programs find the WebRTC stack's DLLs through WINEPATH; the program folder has its own.
WINEPATH="Z:${gstreamer//\//\\}\\bin" ctest --test-dir "$build" --output-on-failure || status=$?
echo "   took $((SECONDS - tests_started)) s"

echo "== integration tests of TesvanoHost.exe"
tests_started=$SECONDS
TESVAN_BINARY="$build/dist/TesvanoHost.exe" TESVAN_FIXTURES="$build/fixtures" /usr/bin/python3 -m pytest "$repo/tests/integration" -q -rs \
    -p no:cacheprovider || status=$?
echo "   took $((SECONDS - tests_started)) s, everything $(($(date +%s) - started)) s"
exit "$status"
