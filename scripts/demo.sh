#!/usr/bin/env bash
# Plays one whole session on this machine: the local stand-in of the service, a demo game, the
# real program (connect, add-game, serve) and a headless WebRTC player, in a network namespace,
# an X display and a home folder of the demo's own; then reports what the player saw and writes
# a picture of one decoded frame.
#
#   scripts/demo.sh [--png FILE]       (as root; default FILE: build/demo-frame.png)
#
# The first run does the setup (scripts/setup.sh: packages and builds); later runs only rebuild
# what changed in build/. With TESVAN_BINARY set, that program and the fixtures beside it are
# used as they are. Exit status: 0 played, 1 a step failed, 2 cannot run here, 130 interrupted.
set -euo pipefail

png=""
while [ $# -gt 0 ]; do
  case "$1" in
    --png) [ $# -ge 2 ] || { echo "demo: --png needs a file" >&2; exit 2; }; png=$(realpath -m -- "$2"); shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
png=${png:-$PWD/build/demo-frame.png}

cannot() { echo "demo: cannot run here: $*" >&2; exit 2; }

[ "$(id -u)" = 0 ] || cannot "it needs root, for a network namespace of its own: run sudo scripts/demo.sh"

if [ -z "${TESVAN_BINARY:-}" ]; then
  mapfile -t packages < <(grep -v '^#' scripts/packages.txt | grep -v '^$')
  installed=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | grep -c '^ii' || true)
  if [ "$installed" != "${#packages[@]}" ] || [ ! -x build/TesvanoHost ] || [ ! -x build/fixtures/fake_game ]; then
    echo "== setup (once): the Debian packages and every build, by scripts/setup.sh"
    scripts/setup.sh
  fi
  if ! out=$(cmake --build build --target TesvanoHost fake_game 2>&1); then
    echo "$out" >&2
    echo "demo: the build failed" >&2
    exit 1
  fi
fi
command -v Xvfb >/dev/null || cannot "Xvfb is not installed (Debian package xvfb; scripts/setup.sh installs it)"
unshare -n true 2>/dev/null || cannot "network namespaces are not available (unshare -n failed)"

home=$(mktemp -d "${TMPDIR:-/tmp}/tesvano-demo.XXXXXX")
driver=""

# The processes of the driver's session (it is their session leader), by pid.
session_pids() {
  local stat line
  local -a fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    fields=(${line##*) })  # state, parent, group, session, ...
    # A zombie is already gone; its new parent collects it.
    [ "${fields[3]:-}" = "$driver" ] && [ "${fields[0]}" != Z ] && echo "${stat//[^0-9]/}"
  done
  return 0
}

# The driver ends what it started; this covers the case where the driver itself was killed. Then
# the private home folder is removed.
finish() {
  local left n
  if [ -n "$driver" ]; then
    left=$(session_pids)
    if [ -n "$left" ]; then
      echo "demo: ending what is left:$(for n in $left; do printf ' %s (%s)' "$n" "$(cat /proc/$n/comm 2>/dev/null)"; done)" >&2
      kill -TERM $left 2>/dev/null || true
      for n in $(seq 50); do
        left=$(session_pids)
        [ -z "$left" ] && break
        sleep 0.1
      done
      [ -n "$left" ] && kill -KILL $left 2>/dev/null || true
    fi
  fi
  rm -rf "$home"
}
trap finish EXIT

# Ctrl+C reaches only this shell (the driver has a session of its own): the first one asks the
# driver to end everything in order, a second one ends the driver at once and leaves the rest to
# finish.
presses=0
interrupt() {
  presses=$((presses + 1))
  [ -n "$driver" ] || return 0  # passed on once the driver has started
  if [ "$presses" = 1 ]; then
    kill -INT "$driver" 2>/dev/null || true
  else
    kill -KILL "$driver" 2>/dev/null || true
  fi
}
trap interrupt INT TERM HUP

# Without job control a background child is never a group leader, so setsid makes the driver the
# leader of a new session without forking: its pid is the session's id.
PYTHONDONTWRITEBYTECODE=1 setsid /usr/bin/python3 scripts/demo_session.py --home "$home" --png "$png" &
driver=$!
[ "$presses" = 0 ] || kill -INT "$driver" 2>/dev/null || true
while :; do
  status=0
  wait "$driver" || status=$?
  kill -0 "$driver" 2>/dev/null || break
done
# After a Ctrl+C nothing counts as played, even when the driver had just ended by itself.
[ "$presses" -gt 0 ] && { [ "$status" = 0 ] || [ "$status" -gt 128 ]; } && status=130
exit "$status"
