# Sourced by the scripts that show windows on a virtual screen of their own.
#   end_window_session: ends what such a script started, for `trap end_window_session
#   EXIT`: the program (app_pid), the Wine server of the prefix $prefix (or
#   $WINEPREFIX) and the screen (xvfb_pid).
xvfb_pid=""
app_pid=""
end_window_session() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  WINEPREFIX=${prefix:-${WINEPREFIX:-}} wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}

#   start_xvfb FIRST LAST [WxH]: starts Xvfb (1024x768 unless given, 24 bits) on a free
#   display numbered FIRST..LAST, exports DISPLAY, sets xvfb_pid and returns once the
#   screen answers; non-zero when no display is free or the screen never answers.
#   wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds;
#   non-zero when SECONDS pass first.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

start_xvfb() {
  local first=$1 last=$2 size=${3:-1024x768} n= candidate
  for _ in $(seq 50); do
    candidate=$((first + RANDOM % (last - first + 1)))
    if [ ! -e "/tmp/.X$candidate-lock" ] && [ ! -e "/tmp/.X11-unix/X$candidate" ]; then
      n=$candidate
      break
    fi
  done
  [ -n "$n" ] || return 1
  Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do
    xwininfo -root >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
