#!/usr/bin/env bash
# A private PulseAudio server with a tone as the default microphone and a recordable speaker.
#
#   pulse-server.sh start <dir> [--tone-hz HZ] [--mic-rate HZ] [--mic-channels N]
#                               [--mic-format FMT] [--speaker-rate HZ] [--speaker-channels N]
#                               [--speaker-format FMT]
#   pulse-server.sh stop <dir>
#
# start runs the server with all its state inside <dir>, waits until it answers, writes
# <dir>/env (KEY=VALUE lines; `set -a; . <dir>/env` before starting a client) and prints the
# same lines. Nothing here touches a sound server that happens to be running already.
#
# Devices:
#   default source "mic": a sine (module-sine) played into the null sink "mic_feed", whose
#       monitor is presented as a real source by module-remap-source, with the microphone's
#       rate, channels and format. (module-sine-source delivers in 2 s bursts: not usable.)
#   default sink "speaker": a null sink; record what was played from "speaker.monitor", e.g.
#       parec -d speaker.monitor --latency-msec=10 --raw
# The defaults are set before the streams start: a stream not pinned to its sink follows a
# later change of the default sink. Both null sinks are kept busy by loopbacks into a throw-away sink and suspended/resumed
# once: an idle null sink renders in 2 s blocks and would stall a new stream.
#
# stop sends SIGTERM to the recorded PID, then SIGKILL if it lingers; it is a no-op for a
# server that is already gone.
set -euo pipefail

usage() {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Running = the process exists and is not a zombie (it is reparented once we exit, so
# kill -0 would also succeed on a zombie).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Alive = our server is running; the name check guards against a reused PID. (No pipe into
# grep -q here: under pipefail the writer's SIGPIPE would read as "not alive".)
alive() {
  local cmdline
  running "$1" && cmdline=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) && [[ $cmdline == *pulseaudio* ]]
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || usage
shift 2

case "$cmd" in
start)
  tone_hz=440 mic_rate=44100 mic_channels=2 mic_format=s16le
  speaker_rate=48000 speaker_channels=2 speaker_format=s16le
  while (($#)); do
    [ $# -ge 2 ] || usage
    case "$1" in
    --tone-hz) tone_hz=$2 ;;
    --mic-rate) mic_rate=$2 ;;
    --mic-channels) mic_channels=$2 ;;
    --mic-format) mic_format=$2 ;;
    --speaker-rate) speaker_rate=$2 ;;
    --speaker-channels) speaker_channels=$2 ;;
    --speaker-format) speaker_format=$2 ;;
    *) usage ;;
    esac
    shift 2
  done

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/pid" ] && alive "$(cat "$dir/pid")"; then
    echo "pulse-server: a server already runs in $dir (pid $(cat "$dir/pid"))" >&2
    exit 1
  fi
  rm -f "$dir/native" "$dir/pid" "$dir/env"
  mkdir -p "$dir/home/.config/pulse" "$dir/runtime"
  chmod 700 "$dir/runtime"

  cat >"$dir/home/.config/pulse/daemon.conf" <<EOF
exit-idle-time = -1
default-sample-rate = 48000
flat-volumes = no
EOF
  cat >"$dir/client.conf" <<EOF
autospawn = no
EOF
  cp "$dir/client.conf" "$dir/home/.config/pulse/client.conf"

  cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=$speaker_rate channels=$speaker_channels format=$speaker_format sink_properties=device.description=speaker
load-module module-null-sink sink_name=mic_feed rate=$mic_rate channels=$mic_channels format=$mic_format sink_properties=device.description=mic_feed
load-module module-null-sink sink_name=trash sink_properties=device.description=trash
set-default-sink speaker
load-module module-sine sink=mic_feed frequency=$tone_hz
load-module module-remap-source source_name=mic master=mic_feed.monitor rate=$mic_rate channels=$mic_channels format=$mic_format source_properties=device.description=mic
set-default-source mic
load-module module-loopback source=mic_feed.monitor sink=trash latency_msec=100
load-module module-loopback source=speaker.monitor sink=trash latency_msec=100
EOF

  env_lines=(
    "PULSE_SERVER=unix:$dir/native"
    "PULSE_CLIENTCONFIG=$dir/client.conf"
    "PULSE_COOKIE=$dir/cookie"
  )

  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --system=no --disallow-exit --log-target=stderr \
    </dev/null >"$dir/log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/pid"

  export "${env_lines[@]}"
  deadline=$((SECONDS + 20))
  until pactl info >/dev/null 2>&1; do
    # Our own child until we exit, so its PID cannot be reused yet; and on a busy machine it
    # may not have become pulseaudio yet: no name check here.
    if ! running "$pid"; then
      echo "pulse-server: the server exited during start-up; see $dir/log" >&2
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "pulse-server: no answer within 20 s; see $dir/log" >&2
      kill -KILL "$pid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done

  for sink in mic_feed speaker; do
    pactl suspend-sink "$sink" 1
    pactl suspend-sink "$sink" 0
  done

  env_lines+=("PULSE_SERVER_PID=$pid" "PULSE_SPEAKER_MONITOR=speaker.monitor")
  printf '%s\n' "${env_lines[@]}" >"$dir/env"
  cat "$dir/env"
  ;;
stop)
  [ $# -eq 0 ] || usage
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/pid" "$dir/native"
  ;;
*)
  usage
  ;;
esac
