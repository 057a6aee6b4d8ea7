#!/usr/bin/env bash
# Builds the release build (build-release) and runs every benchmark, then prints one table of
# their figures with the machine's load beside them. bench_webrtc_send needs root (a network
# namespace of its own); without it that row says so. JOBS limits the build (default 4). Last, the
# Windows program's session figures under Wine, from the Windows build the tests use (build-win32).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
mapfile -t benches < <(for f in benchmarks/*.cpp; do n="${f##*/}"; echo "bench_${n%.cpp}"; done)
cmake --build build-release -j "${JOBS:-4}" --target "${benches[@]}" >/dev/null

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
for bench in "${benches[@]}"; do
  echo "running $bench" >&2
  "build-release/$bench" --benchmark_format=json --benchmark_out="$results/$bench.json" \
      --benchmark_out_format=json >/dev/null 2>"$results/$bench.err" || true
done

/usr/bin/python3 - "$results" <<'EOF'
import json, os, sys
folder = sys.argv[1]
print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
        "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index", "aggregate_name"}
for name in sorted(os.listdir(folder)):
    if not name.endswith(".json"):
        continue
    try:
        with open(os.path.join(folder, name)) as f:
            runs = json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        runs = []
    if not runs:
        print(f"{name[:-5]}: no result")
    for run in runs:
        if run.get("error_occurred"):
            print(f"{run['name']}: {run.get('error_message', 'error')}")
            continue
        figures = [f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in run.items() if k not in skip]
        if not figures:
            figures = [f"time={run['real_time']:.4g} {run['time_unit']}"]
        print(f"{run['name']}: {' '.join(figures)}")
EOF

echo "running the Windows program's session under Wine" >&2
if wine_figures="$(TESVAN_WIN32_PYTEST="$PWD/tests/integration/bench_wine_session.py" scripts/win32-tests.sh build-win32 2>&1)"; then
  grep '^Windows program under Wine' <<<"$wine_figures" || echo "Windows program under Wine: no result"
else
  echo "Windows program under Wine: failed"
  tail -20 <<<"$wine_figures" >&2
fi
