#!/bin/bash
# Headless Wayland ScreenCast test bed that stays up (Debian 12, root, no GPU).
#   testbed.sh up DIR [--xwayland]   start everything, write DIR/env.sh; exit 0 = portal ready
#   testbed.sh down DIR              stop what `up` started (recorded PIDs, newest first)
# Then `. DIR/env.sh` and run clients as root: portal, PipeWire and Wayland clients all work.
# With --xwayland, DISPLAY is set; X clients that use MIT-SHM (tarvo-capture's X11 grab) must
# run as user wltest, the owner of Xwayland (SysV shm segments are 0600).
# How it stays reliable:
#  - a private bus config whose service files win over /usr/share/dbus-1/services: D-Bus activation
#    (a portal call before xdpw owns its name, or after it died) starts the *shimmed*
#    xdg-desktop-portal-wlr with our config, never the stock one (stock one: Start fails, response 2);
#  - waits with `gdbus wait`, which activates nothing (an introspect loop would activate a second
#    xdg-desktop-portal that races the one started here);
#  - HOME/XDG_*_HOME inside DIR: restore tokens (permission store) and WirePlumber state stay out of the real home folder.
# Needs: sway xdg-desktop-portal-wlr xdg-desktop-portal pipewire wireplumber dbus libwayland-dev gcc
# (+ xwayland x11-xserver-utils for --xwayland; foot/grim to make and look at screen content).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?up|down}; W=${2:?DIR}
if [ "$cmd" = down ]; then
  [ -f "$W/pids" ] && tac "$W/pids" | while read -r p; do kill "$p" 2>/dev/null; done
  sleep 0.3; rm -f "$W/pids"; exit 0
fi
XW=disable; [ "${3:-}" = --xwayland ] && XW=force
mkdir -p "$W"/run "$W"/run-sway "$W"/home "$W"/roothome "$W"/services; chmod 755 "$W"; chmod 700 "$W"/run
id wltest >/dev/null 2>&1 || useradd -M -d "$W"/home -s /usr/sbin/nologin wltest
chown wltest:wltest "$W"/run-sway "$W"/home; chmod 700 "$W"/run-sway
printf 'output HEADLESS-1 mode 1280x720 bg #336699 solid_color\nxwayland %s\ndefault_border none\n' $XW > "$W"/sway.conf
# The "dialog" is a script that logs each call and picks HEADLESS-1, or declines (prints
# nothing) while DIR/decline exists: tests count the dialogs and decline one.
printf '#!/bin/sh\necho chooser >> "%s/chooser.log"\n[ -e "%s/decline" ] || echo HEADLESS-1\n' "$W" "$W" > "$W"/chooser
chmod +x "$W"/chooser
printf '[screencast]\nchooser_type=simple\nchooser_cmd=%s/chooser\nmax_fps=%s\n' "$W" "${MAX_FPS:-30}" > "$W"/xdpw.conf
: > "$W"/pids
t0=$(date +%s%N); ts() { echo "$(( ($(date +%s%N) - t0) / 1000000 )) ms $*"; }
die() { echo "testbed: $*" >&2; exit 1; }
waitfor() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.05; done; return 1; }

# 1. sway refuses uid 0 -> unprivileged user
setpriv --reuid=wltest --regid=wltest --init-groups env -i HOME="$W"/home PATH=/usr/bin:/bin \
  XDG_RUNTIME_DIR="$W"/run-sway WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$W"/sway.conf > "$W"/sway.log 2>&1 & echo $! >> "$W"/pids
waitfor '[ -S "$W"/run-sway/wayland-1 ]' || die "sway did not come up (see $W/sway.log)"
ts "sway up"
DISP=
if [ $XW = force ]; then
  # The display is read from this sway's own Xwayland (its environment names our runtime folder):
  # a listing of /tmp/.X11-unix cannot tell ours from another run's server that came or went.
  ours() {
    for p in $(pgrep -u wltest -x Xwayland); do
      tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$W/run-sway" || continue
      d=$(tr '\0' '\n' <"/proc/$p/cmdline" | grep -m1 '^:[0-9]*$') && [ -S "/tmp/.X11-unix/X${d#:}" ] && DISP=$d && return 0
    done
    return 1
  }
  # Up to 15 s: on a loaded machine sway may take a while to start Xwayland.
  waitfor ours || waitfor ours || waitfor ours || { tail -n 20 "$W"/sway.log >&2; die "Xwayland did not come up"; }
  # Xwayland only admits its own uid (wltest); let root's X clients in too
  setpriv --reuid=wltest --regid=wltest --init-groups env -i DISPLAY=$DISP xhost +si:localuser:root >/dev/null \
    || die "xhost failed (x11-xserver-utils?)"
  ts "Xwayland on $DISP"
fi

# 2. everything else as root, on a private session bus. The portal sees only wlr's backend:
#    xdg-desktop-portal 1.16 otherwise also starts any other installed desktop's backend (gnome,
#    gtk, kde) for the interfaces wlr lacks, e.g. GlobalShortcuts.
mkdir -p "$W"/portals && cp /usr/share/xdg-desktop-portal/portals/wlr.portal "$W"/portals/
cat > "$W"/env.sh <<EOF
export XDG_RUNTIME_DIR=$W/run WAYLAND_DISPLAY=$W/run-sway/wayland-1 XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export DBUS_SESSION_BUS_ADDRESS=unix:path=$W/run/bus SWAYSOCK=\$(ls $W/run-sway/sway-ipc.*.sock)
export XDG_DESKTOP_PORTAL_DIR=$W/portals
export HOME=$W/roothome XDG_DATA_HOME=$W/roothome/.local/share XDG_STATE_HOME=$W/roothome/.local/state XDG_CONFIG_HOME=$W/roothome/.config XDG_CACHE_HOME=$W/roothome/.cache
$( [ -n "$DISP" ] && echo "export DISPLAY=$DISP" || echo "unset DISPLAY" )
EOF
. "$W"/env.sh
[ "$W"/xdpw_shm_shim.so -nt "$HERE"/xdpw_shm_shim.c ] || gcc -shared -fPIC -O2 -o "$W"/xdpw_shm_shim.so "$HERE"/xdpw_shm_shim.c -ldl \
  || die "shim build failed (needs libwayland-dev)"
cat > "$W"/xdpw-run.sh <<EOF
#!/bin/sh
LD_PRELOAD=$W/xdpw_shm_shim.so exec /usr/libexec/xdg-desktop-portal-wlr -l INFO -c $W/xdpw.conf >> $W/xdpw.log 2>&1
EOF
chmod +x "$W"/xdpw-run.sh
printf '[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.wlr\nExec=%s/xdpw-run.sh\n' "$W" \
  > "$W"/services/org.freedesktop.impl.portal.desktop.wlr.service
cat > "$W"/session.conf <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$W/run/bus</listen>
  <servicedir>$W/services</servicedir>
  <standard_session_servicedirs/>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
dbus-daemon --config-file="$W"/session.conf --nofork > "$W"/dbus.log 2>&1 & echo $! >> "$W"/pids
waitfor '[ -S "$W"/run/bus ]' || die "dbus"
dbus-update-activation-environment XDG_DESKTOP_PORTAL_DIR WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_RUNTIME_DIR HOME \
  XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
pipewire > "$W"/pipewire.log 2>&1 & echo $! >> "$W"/pids
waitfor '[ -S "$W"/run/pipewire-0 ]' || die "pipewire"
wireplumber > "$W"/wireplumber.log 2>&1 & echo $! >> "$W"/pids
ts "dbus+pipewire+wireplumber up"
"$W"/xdpw-run.sh & echo $! >> "$W"/pids
gdbus wait --session --timeout 10 org.freedesktop.impl.portal.desktop.wlr || die "xdpw did not own its name"
/usr/libexec/xdg-desktop-portal -v > "$W"/xdp.log 2>&1 & echo $! >> "$W"/pids
gdbus wait --session --timeout 10 org.freedesktop.portal.Desktop || die "portal did not own its name"
ts "portal up"
