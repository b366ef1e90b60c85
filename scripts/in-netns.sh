#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, so that WebRTC tests gather
# real host candidates while no packet can leave the machine.
#
#   scripts/in-netns.sh [--no-link] <command> [args...]
#
# The namespace is made with `unshare --net` (needs root) and disappears with the
# command: nothing is left behind. Inside it, `lo` is up and a veth pair joins
# 198.18.0.1/24 (varnel-a) and 198.18.0.2/24 (varnel-b), addresses from the range
# reserved for network tests, IPv4 only; both ends live in this namespace, so traffic
# between them never leaves it, each address reaches the other from any socket, and the
# default route points into the pair. With --no-link only `lo` exists (up; ICE stacks skip
# loopback addresses, so with `lo` up or down libnice gathers nothing and gathering never
# completes).
#
# The command replaces this script (exec all the way down), so it keeps the PID the
# caller started, receives the caller's signals and its exit status is ours.
set -euo pipefail

inside_marker=--varnel-netns-inside

if [ "${1-}" != "$inside_marker" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "in-netns.sh: needs root (unshare --net)" >&2
    exit 125
  fi
  exec unshare --net -- "$0" "$inside_marker" "$@"
fi
shift

link=1
if [ "${1-}" = --no-link ]; then
  link=0
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: in-netns.sh [--no-link] <command> [args...]" >&2
  exit 2
fi

ip link set lo up
if [ "$link" = 1 ]; then
  # IPv6 off on the pair: link-local addresses would add candidates that sit
  # "tentative" for a second after the link comes up, making gathering uneven.
  echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
  ip link add varnel-a type veth peer name varnel-b
  ip addr add 198.18.0.1/24 dev varnel-a
  ip addr add 198.18.0.2/24 dev varnel-b
  ip link set varnel-a up
  ip link set varnel-b up
  # Each address reaches the other, as two hosts on one link would. ICE agents pin each
  # host candidate's socket to its own interface (libnice sets IP_UNICAST_IF), so a packet
  # from 198.18.0.2 to 198.18.0.1 crosses the pair and arrives with a source address of
  # this namespace, which the kernel drops unless told to accept it.
  for conf in all varnel-a varnel-b; do echo 1 >"/proc/sys/net/ipv4/conf/$conf/accept_local"; done
  # Chromium gathers host candidates only on the interface of the default route (it
  # asks the kernel which source address would reach a public address), so there must
  # be one. It points into the pair, whose other end is here too and forwards nothing:
  # a packet for any other address dies inside this namespace.
  ip route add default dev varnel-a
fi
exec "$@"
