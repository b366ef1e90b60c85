#!/usr/bin/env bash
# RealtimeKit on a private D-Bus system bus, so that a test or benchmark can run the helper as a
# normal user that gets real-time priority the way a desktop user does. Needs root.
#
#   scripts/realtime-kit-bus.sh start DIR [--without-rtkit]
#   scripts/realtime-kit-bus.sh stop DIR
#
# start runs, in DIR:
#   - a dbus-daemon of the system bus's kind at DIR/system_bus_socket, open to every user;
#   - polkitd, which RealtimeKit asks before it grants anything. A desktop grants
#     org.freedesktop.RealtimeKit1.acquire-real-time to the processes of the active session;
#     a test's processes have no session, so polkitd runs in a mount namespace of its own in
#     which /etc/polkit-1/rules.d holds one rule that grants it (nothing outside changes);
#   - rtkit-daemon with its defaults: it drops its privileges to the rtkit user, chroots, limits
#     its own resources and runs its canary watchdog. Its limits: priority up to 20, a client's
#     RLIMIT_RTTIME hard limit at most 200 ms, 25 threads per user, 25 requests in 20 s.
# With --without-rtkit only the bus runs: RealtimeKit is not there.
# It waits until each answers on the bus, then prints the variable a client needs
# (DBUS_SYSTEM_BUS_ADDRESS=...) and writes it to DIR/env; a user with no rights of its own
# (nobody) may reach the socket. stop ends them by their PIDs (DIR/pids).
set -euo pipefail

usage() {
  echo "usage: realtime-kit-bus.sh start DIR [--without-rtkit] | stop DIR" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2

alive() { kill -0 "$1" 2>/dev/null; }

has_owner() {  # has_owner <bus name>
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" 2>/dev/null | grep -q 'boolean true'
}

case "$command" in
start)
  with_rtkit=1
  if [ "${1-}" = --without-rtkit ]; then
    with_rtkit=0
    shift
  fi
  [ $# -eq 0 ] || usage
  mkdir -p "$dir/rules"
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  rm -f "$dir/system_bus_socket" "$dir/pids" "$dir/env"

  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  cat >"$dir/rules/49-varnel-realtime.rules" <<'EOF'
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time") return polkit.Result.YES;
});
EOF
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
  pids=()
  # Each one's output goes to its log; rtkit-daemon logs to syslog (its own resource limits
  # forbid it to write a file).
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile </dev/null >"$dir/dbus.log" 2>&1 &
  pids+=($!)
  echo "${pids[*]}" >"$dir/pids"
  deadline=$((SECONDS + 20))
  until [ -S "$dir/system_bus_socket" ] && has_owner org.freedesktop.DBus; do
    if ((SECONDS >= deadline)) || ! alive "${pids[0]}"; then
      echo "realtime-kit-bus: the bus did not start; see $dir/dbus.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  names=()
  if ((with_rtkit)); then
    # shellcheck disable=SC2016  # $1 is the inner shell's
    unshare --mount --propagation private -- sh -c \
      'mount --bind "$1" /etc/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug' \
      polkitd "$dir/rules" </dev/null >"$dir/polkit.log" 2>&1 &
    pids+=($!)
    /usr/libexec/rtkit-daemon </dev/null >/dev/null 2>&1 &
    pids+=($!)
    names=(org.freedesktop.PolicyKit1 org.freedesktop.RealtimeKit1)
  fi
  echo "${pids[*]}" >"$dir/pids"
  for name in "${names[@]}"; do
    until has_owner "$name"; do
      if ((SECONDS >= deadline)); then
        echo "realtime-kit-bus: $name did not come up within 20 s; see $dir/*.log" >&2
        exit 1
      fi
      sleep 0.05
    done
  done
  echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS" | tee "$dir/env"
  ;;
stop)
  [ $# -eq 0 ] || usage
  [ -f "$dir/pids" ] || exit 0
  read -r -a pids <"$dir/pids"
  # RealtimeKit first: it demotes the threads it raised as it ends.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    alive "$pid" || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$dir/pids" "$dir/system_bus_socket"
  ;;
*)
  usage
  ;;
esac
