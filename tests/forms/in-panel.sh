#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a program beside a real StatusNotifierItem host, on a private session bus and in a
# private network namespace (the panel and the icon may look at the network):
#   in-panel.sh lxqt PROGRAM...     lxqt-panel with only its status-notifier plugin, on Xvfb
#   in-panel.sh waybar PROGRAM...   waybar with only its tray, on headless sway (Wayland)
# Each gets a private XDG_CONFIG_HOME with the panel's configuration. Exits 77 (skipped) when
# the panel is not installed or no network namespace can be had.
set -eu
kind=$1
shift
case $kind in
  lxqt) need="lxqt-panel xvfb-run" ;;
  waybar) need="sway waybar" ;;
  *)
    echo "usage: $0 lxqt|waybar PROGRAM [ARGUMENT...]" >&2
    exit 2
    ;;
esac
for program in $need dbus-run-session; do
  command -v "$program" >/dev/null || {
    echo "in-panel: $program is not installed (scripts/deps)" >&2
    exit 77
  }
done

if [ -z "${LANVANE_IN_NAMESPACE-}" ]; then
  export LANVANE_IN_NAMESPACE=1
  if [ "$(id -u)" = 0 ]; then
    # sway refuses to run as root: there it runs as an ordinary user of a user namespace.
    [ "$kind" = lxqt ] && exec unshare --net -- "$0" "$kind" "$@"
    exec unshare --net --user --map-user=1000 --map-group=1000 -- "$0" "$kind" "$@"
  fi
  unshare --net --user --map-current-user true 2>/dev/null || {
    echo "in-panel: no private network namespace to be had" >&2
    exit 77
  }
  exec unshare --net --user --map-current-user -- "$0" "$kind" "$@"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" LANVANE_PANEL=$kind
mkdir -p "$XDG_CONFIG_HOME/lxqt" "$XDG_CONFIG_HOME/waybar" "$XDG_CONFIG_HOME/sway"

case $kind in
  lxqt)
    cat >"$XDG_CONFIG_HOME/lxqt/panel.conf" <<'CONF'
[General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
position=Top
panelSize=32
iconSize=22
plugins=statusnotifier

[statusnotifier]
type=statusnotifier
CONF
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
      # The panel is a Qt program too: on this display, whatever platform the caller chose.
      QT_QPA_PLATFORM=xcb lxqt-panel >"$XDG_CONFIG_HOME/panel.log" 2>&1 &
      panel=$!
      status=0
      QT_QPA_PLATFORM=xcb "$@" || status=$?
      kill $panel 2>/dev/null || true
      [ $status = 0 ] || cat "$XDG_CONFIG_HOME/panel.log" >&2
      exit $status
    ' in-panel "$@"
    ;;
  waybar)
    cat >"$XDG_CONFIG_HOME/waybar/config" <<'CONF'
{ "layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],
  "tray": { "spacing": 4 } }
CONF
    printf '* { font-size: 12px; }\n' >"$XDG_CONFIG_HOME/waybar/style.css"
    printf 'exec waybar >"%s/panel.log" 2>&1\n' "$XDG_CONFIG_HOME" >"$XDG_CONFIG_HOME/sway/config"
    export XDG_RUNTIME_DIR="$home/runtime"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    unset DISPLAY WAYLAND_DISPLAY
    exec dbus-run-session -- sh -c '
      WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway -c "$XDG_CONFIG_HOME/sway/config" >"$XDG_CONFIG_HOME/sway.log" 2>&1 &
      sway=$!
      for _ in $(seq 100); do
        socket=$(ls "$XDG_RUNTIME_DIR" | grep "^wayland-[0-9]*$" | head -n 1)
        [ -n "$socket" ] && break
        sleep 0.1
      done
      status=0
      WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland "$@" || status=$?
      kill $sway 2>/dev/null || true
      [ $status = 0 ] || cat "$XDG_CONFIG_HOME/sway.log" "$XDG_CONFIG_HOME/panel.log" >&2
      exit $status
    ' in-panel "$@"
    ;;
esac
