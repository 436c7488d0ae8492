# Sourced by scripts/test, scripts/test-windows, scripts/demo and scripts/bench:
# the cross build's configure arguments, the Wine environment, a headless X
# display and the Wine prefix. Sets nothing until a function is called,
# except win32_configure_args; every Wine step has a time limit.

# The configure arguments of build/win32 (with -S, -B and -G from the caller).
win32_configure_args=(-DCMAKE_BUILD_TYPE=Release
  -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/cmake/mingw-i686.cmake"
  -DKEYFERRY_BENCHMARKS=OFF)

# wine_env [PREFIX]: a 32-bit Wine, quiet, with no Mono or Gecko installer
# prompts; WINEPREFIX becomes PREFIX when one is given.
wine_env() {
  if [ -n "${1:-}" ]; then export WINEPREFIX=$1; fi
  export WINEARCH=win32
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

# wine_env_xvfb FILE: when there is no DISPLAY, starts Xvfb on a free display
# (its number goes to FILE), exports DISPLAY and sets wine_env_xvfb_pid.
# Fails when Xvfb does not start; does nothing when DISPLAY is set. Xvfb
# runs in a session of its own: a terminal's Ctrl-C goes to the caller, which
# stops its Wine programs while they still have their display, and Xvfb
# last. (From a script, setsid runs Xvfb in its own process, so that $! is
# Xvfb's.)
wine_env_xvfb_pid=""
wine_env_xvfb() {
  local file=$1
  [ -z "${DISPLAY:-}" ] || return 0
  rm -f "$file"
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$file" >/dev/null 2>&1 &
  wine_env_xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$file" ] && break
    sleep 0.1
  done
  [ -s "$file" ] || return 1
  export DISPLAY=":$(head -n1 "$file")"
}

# wine_env_stop_xvfb: stops the Xvfb that wine_env_xvfb started, if any.
wine_env_stop_xvfb() {
  if [ -n "$wine_env_xvfb_pid" ]; then
    kill "$wine_env_xvfb_pid" 2>/dev/null || true
    wait "$wine_env_xvfb_pid" 2>/dev/null || true
    wine_env_xvfb_pid=""
  fi
}

# wine_env_boot: creates or updates $WINEPREFIX with the display in place
# (Wine's desktop process keeps the display it was started with) and waits
# for it to settle. Its output goes where the caller sends it.
wine_env_boot() {
  timeout 300 wineboot -i || return 1
  timeout 60 wineserver -w >/dev/null 2>&1 || true
}

# wine_env_fresh_prefix: throws $WINEPREFIX away and makes it anew; Wine
# draws the window frames itself, so that screenshots show captions without
# a window manager.
wine_env_fresh_prefix() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1 || return 1
  local value
  for value in Managed Decorated; do
    timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /d N /f >/dev/null 2>&1
  done
  timeout 60 wineserver -w >/dev/null 2>&1 || true
}
