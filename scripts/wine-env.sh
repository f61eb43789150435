#!/usr/bin/env bash
# Wine environment for the end-to-end tests: a win64 prefix in the build tree,
# an Xvfb display (without one MessageBoxA fails at once) and a persistent
# wineserver (so each program start costs ~0.1 s instead of a server start).
#
#   source scripts/wine-env.sh           start (idempotent) and export into this shell
#   scripts/wine-env.sh start [--owner T] start; prints export lines:
#                                      eval "$(scripts/wine-env.sh start)"
#   scripts/wine-env.sh stop [--owner T] stop Xvfb and the wineserver; with --owner,
#                                      only if the `start --owner T` call started them
#   scripts/wine-env.sh status           exit 0 if both are up
#   scripts/wine-env.sh run CMD [ARG..]  start, run CMD in the environment, stop again
#                                      if this call was the one that started them
#
# Owners let nested users share one environment: CTest's fixture, the test
# binary run alone, and a developer's shell each stop only what they started.
#
# Settings (environment): WINEPREFIX (default <repo>/build/wineprefix),
# PELLOR_WINE_STATE (default <repo>/build/wine-env: pid files, logs, env file).
# Needs what scripts/setup-machine.sh installs (wine64, wine32, Xvfb, qemu-i386).

_pellor_wine_main() {
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local state=${PELLOR_WINE_STATE:-$repo/build/wine-env}
  local prefix=${WINEPREFIX:-$repo/build/wineprefix}
  local wine64=/usr/lib/wine/wine64
  local server=/usr/lib/wine/wineserver64
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  mkdir -p "$(dirname "$prefix")"
  prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")

  # Everything a Wine program of the suite needs; exported so that children
  # (ctest, the test binary, wine itself) see the same prefix and display.
  _pellor_wine_exports() {
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export WINESERVER=$server PELLOR_WINE=$wine64
    # The 32-bit loader runs under qemu-i386 here; it needs the low 2 GiB
    # (plus guard) reserved or it fails to map the Windows address space.
    export QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-0x81000000}
    export PELLOR_WINE_STATE=$state
    if [ -f "$state/display" ]; then export DISPLAY=$(cat "$state/display"); fi
  }

  _pellor_xvfb_alive() {
    local pid
    [ -f "$state/xvfb.pid" ] || return 1
    pid=$(cat "$state/xvfb.pid")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null \
      && grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null
  }

  # The server of a prefix works in its socket directory, named
  # server-DEV-INODE after the prefix (in hex) under a per-user runtime
  # directory: a live server is a wineserver process whose cwd has that name.
  _pellor_server_alive() {
    [ -d "$prefix" ] || return 1
    local name pid
    name=server-$(printf '%x-%x' "$(stat -c '%d' "$prefix")" "$(stat -c '%i' "$prefix")")
    local comm c
    for comm in /proc/[0-9]*/comm; do
      # A process may end between the glob and the read: quietly skipped.
      c=; { read -r c <"$comm"; } 2>/dev/null
      case $c in wineserver64|wineserver32) ;; *) continue ;; esac
      pid=${comm#/proc/}; pid=${pid%/comm}
      [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$name" ] && return 0
    done
    return 1
  }

  _pellor_start_xvfb() {
    _pellor_xvfb_alive && return 0
    local n
    for n in $(seq 90 140); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
      setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp \
        </dev/null >"$state/xvfb.log" 2>&1 &
      local pid=$!
      local i
      for i in $(seq 1 100); do
        [ -S "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      if [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$pid" 2>/dev/null; then
        echo "$pid" >"$state/xvfb.pid"
        echo ":$n" >"$state/display"
        return 0
      fi
      # Lost the display to someone else starting at the same moment: next one.
      kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    done
    echo "wine-env: no free X display for Xvfb" >&2
    return 1
  }

  _pellor_start() {
    local owner=${1:-manual} started=0 fresh_server=0
    if ! _pellor_xvfb_alive; then _pellor_start_xvfb || return 1; started=1; fi
    _pellor_wine_exports
    # The persistent server comes first, so that wineboot and reg use it
    # rather than leaving a short-lived one behind.
    mkdir -p "$prefix"
    local new_server=0
    if ! _pellor_server_alive; then
      setsid "$server" -p </dev/null >"$state/wineserver.log" 2>&1
      started=1 new_server=1
    fi
    # The stamp names the prefix's settings revision: bump it to re-apply.
    local revision=2
    if [ "$(cat "$prefix/.pellor-ready" 2>/dev/null)" != "$revision" ]; then
      if [ ! -f "$prefix/system.reg" ]; then
        echo "wine-env: creating prefix $prefix (about 20 s)" >&2
        "$wine64" wineboot -i </dev/null >"$state/wineboot.log" 2>&1 || {
          echo "wine-env: wineboot failed, see $state/wineboot.log" >&2; return 1; }
        # Creating the prefix leaves two services.exe running (the 32-bit
        # half of the set-up starts its own); with both answering, RpcSs
        # never starts, and every program that asks for it (msiexec) waits
        # ~13 s per try and goes on without. A new server starts them once.
        "$server" -k >/dev/null 2>&1 || true
        setsid "$server" -p </dev/null >>"$state/wineserver.log" 2>&1
        new_server=1
      fi
      # Without a window manager on the display, Wine waits 2 s for each
      # managed window it hides ("wait_for_withdrawn_state ... timed out"),
      # which is every message box; unmanaged windows skip that wait.
      "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
        </dev/null >>"$state/wineboot.log" 2>&1 || {
          echo "wine-env: setting the prefix failed, see $state/wineboot.log" >&2; return 1; }
      echo "$revision" >"$prefix/.pellor-ready"
    fi
    # The first program of a new server starts the prefix's services
    # (services.exe, winedevice.exe, ...), which live as long as the server
    # and keep that program's standard handles. Started by a test, they
    # would hold the test runner's output pipe open until the server ends,
    # and the test would time out after passing; so they start here, with
    # their handles on the log.
    if [ "$new_server" = 1 ]; then
      "$wine64" wineboot </dev/null >>"$state/wineboot.log" 2>&1 || {
        echo "wine-env: wineboot failed, see $state/wineboot.log" >&2; return 1; }
    fi
    # Whoever started either part owns the environment's lifetime.
    [ "$started" = 1 ] && echo "$owner" >"$state/owner"
    {
      echo "export WINEPREFIX='$WINEPREFIX' WINEARCH=win64 WINEDEBUG=-all"
      echo "export WINEDLLOVERRIDES='mscoree,mshtml='"
      echo "export WINESERVER='$server' PELLOR_WINE='$wine64'"
      echo "export QEMU_RESERVED_VA='$QEMU_RESERVED_VA' PELLOR_WINE_STATE='$state'"
      echo "export DISPLAY='$DISPLAY'"
    } >"$state/env"
  }

  _pellor_stop() {
    if [ -n "${1:-}" ] && [ "$(cat "$state/owner" 2>/dev/null)" != "$1" ]; then return 0; fi
    _pellor_wine_exports
    if [ -d "$prefix" ]; then "$server" -k >/dev/null 2>&1 || true; fi
    if _pellor_xvfb_alive; then
      local pid
      pid=$(cat "$state/xvfb.pid")
      kill "$pid" 2>/dev/null
      local i
      for i in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    rm -f "$state/xvfb.pid" "$state/display" "$state/env" "$state/owner"
  }

  local cmd=${1:-source} owner=
  [ $# -gt 0 ] && shift
  if [ "$cmd" = start ] || [ "$cmd" = stop ]; then
    if [ "${1:-}" = --owner ] && [ -n "${2:-}" ]; then owner=$2; shift 2; fi
  fi
  case $cmd in
    source)
      _pellor_start manual ;;
    start)
      _pellor_start "${owner:-manual}" >&2 || return 1
      cat "$state/env" ;;
    stop)
      _pellor_stop "$owner" ;;
    status)
      _pellor_xvfb_alive && _pellor_server_alive ;;
    run)
      local tag=run-$$ rc=0
      _pellor_start "$tag" || return 1
      "$@" || rc=$?
      _pellor_stop "$tag"
      return $rc ;;
    *)
      echo "usage: wine-env.sh [start|stop|status|run CMD...]" >&2
      return 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  _pellor_wine_main "$@"
  exit $?
else
  case ${1:-} in
    stop|status) _pellor_wine_main "$1" ;;
    *) _pellor_wine_main source ;;
  esac
fi
