#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs a build into a scratch DESTDIR, as a packager would, and checks the installed copy:
# its programs run their own netsh (never another on PATH), the menu entry validates and its
# launcher starts lanvane in the per-user data directory, the man pages render and cover every
# command, and the Debian package holds exactly what the install does.
# Changes no network setting: the only network shell commands run are the dump and the
# fingerprint.
#
# install_test.sh BUILD_DIR VERSION ICON_EXPORTER [release|debug]
#   debug: a Debug or sanitizer build, which has no fortified calls (the package's other
#   hardening is checked all the same)
set -euo pipefail
build=$1
version=$2
export_icons=$3
kind=${4:-release}

# A capture also reads what identifies the network, which may send one datagram to a gateway to
# learn its link-layer address: as root, the test runs in a network namespace of its own
# (loopback only). (A user namespace would not do: the directories above the scratch one would
# belong to an unmapped user there, which lanvanectl, privileged in it, refuses to work under.)
# Without root there is no such namespace, and no datagram may reach the real network: the test
# is skipped (exit 77).
if [ "${INSTALL_TEST_PRIVATE_NETWORK:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install test: skipped: its captures need a private network namespace (run as root)"
    exit 77
  fi
  INSTALL_TEST_PRIVATE_NETWORK=1 exec unshare -n "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
private=/usr/libexec/lanvane
export LC_ALL=C.UTF-8

passed=0
failed=0
pass() {
  passed=$((passed + 1))
}
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}
# expect DESCRIPTION COMMAND...: the command must succeed.
expect() {
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}
# same DESCRIPTION ACTUAL EXPECTED
same() {
  if [ "$2" = "$3" ]; then
    pass
  else
    fail "$1"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /' || true
  fi
}

# Regular files and links of a tree, each with its permissions, sorted.
listing() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%M %p\n' | sort)
}

echo "== cmake --install into a DESTDIR"
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"

echo "== installed files"
while read -r mode path; do
  if [ ! -f "$root$path" ]; then
    fail "$path is not installed"
  elif [ "$mode" = x ] && [ ! -x "$root$path" ]; then
    fail "$path is not executable"
  else
    pass
  fi
done <<EOF
x /usr/bin/lanvane
x /usr/bin/lanvanectl
x $private/netsh
- $private/lanvane-collation.so
x $private/lanvane-launch
- /usr/share/lanvane/help/lanvane.htm
- /usr/share/lanvane/help/img/lanvane.png
- /usr/share/applications/lanvane.desktop
- /usr/share/icons/hicolor/scalable/apps/lanvane.svg
- /usr/share/man/man1/lanvane.1.gz
- /usr/share/man/man1/lanvanectl.1.gz
- /usr/share/man/man8/netsh.8.gz
- /usr/share/polkit-1/actions/org.lanvane.netsh.policy
- /usr/share/doc/lanvane/copyright
- /usr/share/doc/lanvane/changelog.gz
- /usr/share/lintian/overrides/lanvane
EOF
# netsh stays off PATH: only Lanvane runs it.
expect "netsh stays out of bin/" test ! -e "$root/usr/bin/netsh"
for size in 16 32 48; do
  icon=$root/usr/share/icons/hicolor/${size}x$size/apps/lanvane.png
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  same "the ${size}x$size icon's size" "$(od -An -tu1 -j16 -N8 "$icon" 2>/dev/null | xargs)" \
    "0 0 0 $size 0 0 0 $size"
done
# The scalable icon is drawn by hand after the window's code: it must still look the same.
for size in 32 48; do
  rsvg-convert -w "$size" -h "$size" "$root/usr/share/icons/hicolor/scalable/apps/lanvane.svg" \
    -o "$scratch/scalable-$size.png"
  expect "the scalable icon at $size pixels is the window's icon" \
    "$export_icons" --compare "$scratch/scalable-$size.png" 2>/dev/null >/dev/null
done
expect "no template placeholder is left in the installed files" \
  test -z "$(grep -rlI '@[A-Z_]*@' "$root" || true)"
# The installed documents speak of the installed program: no build tree, and no advice to run it
# as root (netsh asks for the privilege a switch needs by itself).
docs=("$root/usr/share/lanvane/help/lanvane.htm")
for page in man1/lanvane.1.gz man1/lanvanectl.1.gz man8/netsh.8.gz; do
  zcat "$root/usr/share/man/$page" >"$scratch/$(basename "$page" .gz)"
  docs+=("$scratch/$(basename "$page" .gz)")
done
expect "no installed document names the build tree" \
  test -z "$(grep -lE 'build/bin|~/lanvane/' "${docs[@]}" || true)"
expect "no installed document advises sudo or running as root" \
  test -z "$(grep -lE 'sudo [^ ]*lanvane|run as root' "${docs[@]}" || true)"

echo "== the installed programs run their own netsh"
netsh=$root$private/netsh
expect "the installed netsh runs (-h)" "$netsh" -h >/dev/null
# A netsh earlier on PATH than anything else: running it would fail the capture.
mkdir "$scratch/decoy" "$scratch/work"
cat >"$scratch/decoy/netsh" <<EOF
#!/bin/sh
echo "\$0 \$*" >>"$scratch/decoy-ran"
exit 1
EOF
chmod +x "$scratch/decoy/netsh"
cd "$scratch/work"
lanvanectl() { PATH="$scratch/decoy:$PATH" "$root/usr/bin/lanvanectl" "$@"; }
number=$(lanvanectl capture '安装 test' || true)
expect "capture prints the new number ($number)" grep -qxE '[0-9]+' <<<"$number"
# Two more, filed after it and sorted before it (the window's order, not the bytes'): list sorts
# through the installed collation module.
zeta=$(lanvanectl capture Zeta || true)
alpha=$(lanvanectl capture alpha || true)
same "list shows the captures in the window's order" "$(lanvanectl list)" \
  "$(printf '%s\t%s\tnetconfig%s.txt\n' "$alpha" alpha "$alpha" "$zeta" Zeta "$zeta" \
    "$number" '安装 test' "$number")"
expect "the netsh earlier on PATH is never run" test ! -e "$scratch/decoy-ran"
# The dump is netsh's own: the same bytes as the installed netsh prints now.
same "the captured dump" "$(lanvanectl show "$number")" "$("$netsh" interface ip dump)"
expect "lanvanectl delete" lanvanectl delete "$number"
lanvanectl delete "$zeta" && lanvanectl delete "$alpha" || fail "lanvanectl delete of the others"
same "list after delete" "$(lanvanectl list)" ""
cd "$scratch"

echo "== desktop entry and launcher"
desktop=$root/usr/share/applications/lanvane.desktop
expect "desktop-file-validate" desktop-file-validate "$desktop"
same "the entry's Exec" "$(sed -n '1,/^$/s/^Exec=//p' "$desktop")" "$private/lanvane-launch"
same "the panel-only action's Exec" \
  "$(sed -n '/^\[Desktop Action panel-only\]/,$s/^Exec=//p' "$desktop")" "$private/lanvane-launch --tray"
same "the entry's names" "$(sed -n '1,/^$/p' "$desktop" | grep -E '^Name(\[zh_CN\])?=')" \
  "$(printf 'Name=Lanvane\nName[zh_CN]=网络配置快速切换工具')"
same "the entry's icon" "$(sed -n 's/^Icon=//p' "$desktop")" lanvane
same "the entry's categories" "$(sed -n 's/^Categories=//p' "$desktop")" "Network;"

# The launcher, in a copy of the installed layout whose lanvane only reports where it started.
launch=$scratch/launch
mkdir -p "$launch/usr/bin" "$launch$private" "$scratch/elsewhere"
cp "$root$private/lanvane-launch" "$launch$private/"
cat >"$launch/usr/bin/lanvane" <<EOF
#!/bin/sh
printf '%s|%s\n' "\$PWD" "\$*" >"$scratch/started"
printf '%s\n' "\$0" >"$scratch/started-as"
EOF
chmod +x "$launch/usr/bin/lanvane"
ln -s "$launch$private/lanvane-launch" "$scratch/elsewhere/lanvane-launch"
mkdir -p "$scratch/existing/lanvane"
chmod 755 "$scratch/existing/lanvane"
# HOME | XDG_DATA_HOME (- for unset) | launcher | expected directory (- for a refusal) | its mode
while IFS='|' read -r home xdg launcher expected mode; do
  rm -f "$scratch/started" "$scratch/started-as"
  env=(env -u XDG_DATA_HOME -u HOME)
  [ "$home" = - ] || env+=("HOME=$home")
  [ "$xdg" = - ] || env+=("XDG_DATA_HOME=$xdg")
  case="HOME=$home XDG_DATA_HOME=$xdg $launcher"
  if [ "$expected" = - ]; then
    if (cd "$scratch" && "${env[@]}" "$launcher" 2>/dev/null); then
      fail "the launcher refuses without a data directory ($case)"
    else
      expect "lanvane is not started without a data directory ($case)" test ! -e "$scratch/started"
    fi
    continue
  fi
  # The data directory's parents are made as any others, with the usual umask.
  (cd "$scratch" && umask 022 && "${env[@]}" "$launcher" --one 'two words') || true
  same "where the launcher started lanvane ($case)" "$(cat "$scratch/started" 2>/dev/null)" \
    "$expected|--one two words"
  same "the data directory's mode ($case)" "$(stat -c %a "$expected" 2>/dev/null)" "$mode"
  # What ps shows: a canonical path, also when started through a link to the launcher.
  same "the path lanvane runs as ($case)" "$(cat "$scratch/started-as" 2>/dev/null)" \
    "$(realpath "$launch/usr/bin/lanvane")"
done <<EOF
$scratch/home1|$scratch/xdg|$launch$private/lanvane-launch|$scratch/xdg/lanvane|700
$scratch/home2|-|$launch$private/lanvane-launch|$scratch/home2/.local/share/lanvane|700
$scratch/home3||$launch$private/lanvane-launch|$scratch/home3/.local/share/lanvane|700
$scratch/home4|relative/data|$launch$private/lanvane-launch|$scratch/home4/.local/share/lanvane|700
$scratch/home5|$scratch/existing|$scratch/elsewhere/lanvane-launch|$scratch/existing/lanvane|755
-|-|$launch$private/lanvane-launch|-|-
relative|-|$launch$private/lanvane-launch|-|-
EOF
same "the modes of the default data directory's parents, made by the launcher" \
  "$(stat -c %a "$scratch/home2/.local" "$scratch/home2/.local/share" | xargs)" "755 755"

echo "== polkit action"
policy=$root/usr/share/polkit-1/actions/org.lanvane.netsh.policy
expect "the polkit action is well-formed XML" xmllint --noout "$policy"
exec_path=$(sed -n 's|.*"org.freedesktop.policykit.exec.path">\(.*\)</annotate>.*|\1|p' "$policy")
same "the polkit action's exec.path" "$exec_path" "$private/netsh"

echo "== man pages"
render() { zcat "$1" | groff -k -man -Tutf8 -ww -P -cbou 2>"$scratch/groff.err"; }
for page in man1/lanvane.1.gz man1/lanvanectl.1.gz man8/netsh.8.gz; do
  render "$root/usr/share/man/$page" >/dev/null
  expect "$page renders without warnings" test ! -s "$scratch/groff.err"
done
# Every command and option that the programs' own help lists has its entry: a line of the page
# (an entry's heading, or the synopsis) starts with it.
covers() {
  grep -qE -- "^ *($1 )?$2( |,|\$)" <<<"$3"
}
lanvanectl_page=$(render "$root/usr/share/man/man1/lanvanectl.1.gz")
for word in $("$root/usr/bin/lanvanectl" --help | sed -n 's/^  \([^ ]*\).*/\1/p'); do
  expect "lanvanectl(1) covers $word" covers lanvanectl "$word" "$lanvanectl_page"
done
netsh_page=$(render "$root/usr/share/man/man8/netsh.8.gz")
usage=$("$netsh" -h)
mapfile -t entries < <(
  # options (-h, [-x ...]), the command forms (netsh exec FILE) and the script commands
  grep -oE '(^|[[ ])--?[a-zA-Z][a-zA-Z-]*' <<<"$usage" | sed 's/^[[ ]//'
  sed -n 's/^\(Usage:\)\{0,1\} *netsh \([a-z].*\)/\2/p' <<<"$usage" | sed 's/  .*//; s/ [A-Z].*//'
  sed -n 's/^ *\(set\|add\|delete\) \([a-z]*\).*/\1 \2/p' <<<"$usage"
)
for entry in "${entries[@]}"; do
  expect "netsh(8) covers '$entry'" covers netsh "$entry" "$netsh_page"
done
[ ${#entries[@]} -gt 15 ] || fail "only ${#entries[@]} entries read from netsh -h"

echo "== Debian package"
arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$scratch/pkg/lanvane_${version}_$arch.deb
if [ ! -f "$deb" ]; then
  fail "no package named $(basename "$deb"); cpack wrote: $(cd "$scratch/pkg" && echo *.deb)"
else
  same "package name, version, architecture" \
    "$(dpkg-deb -f "$deb" Package Version Architecture)" \
    "$(printf 'Package: lanvane\nVersion: %s\nArchitecture: %s' "$version" "$arch")"
  depends=$(dpkg-deb -f "$deb" Depends)
  for dependency in 'pkexec' 'fonts-arphic-uming | fonts-noto-cjk' 'libc6' 'libqt6widgets6' \
    'libnl-3-200' 'libnl-route-3-200' 'qt6-qpa-plugins'; do
    expect "Depends holds $dependency (it is: $depends)" grep -qF -- "$dependency" <<<"$depends"
  done
  recommends=$(dpkg-deb -f "$deb" Recommends)
  # netsh, privileged, loads libnl and the C++ runtime from the system, which updates them.
  needed=$(readelf -d "$root$private/netsh" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for library in libnl-3.so.200 libnl-route-3.so.200 libstdc++.so.6; do
    expect "netsh loads $library as a shared library" grep -qxF "$library" <<<"$needed"
  done
  same "Recommends" "$recommends" "qt6-wayland"
  same "Suggests" "$(dpkg-deb -f "$deb" Suggests)" "network-manager"
  expect "NetworkManager is not required" test -z "$(grep -F network-manager <<<"$depends")"
  # apt on a machine without NetworkManager installs none of it with the package: simulated (no
  # installation) against this machine's dpkg status with NetworkManager's entry taken out, and
  # the package's own (where it is installed already, apt would have nothing to do).
  awk -v RS= -v ORS='\n\n' '!/^Package: (network-manager|lanvane)\n/' /var/lib/dpkg/status \
    >"$scratch/status"
  if plan=$(apt-get install -s -o Dir::State::status="$scratch/status" "$deb" 2>&1); then
    expect "apt would install the package" grep -q '^Inst lanvane ' <<<"$plan"
    same "what apt would install of NetworkManager with the package" \
      "$(sed -n 's/^Inst \(network-manager\|modemmanager\|ppp\) .*/\1/p' <<<"$plan")" ""
  else
    fail "apt-get install -s of the package: $plan"
  fi

  # The installed window starts on X (Xvfb) and on Wayland without X (headless sway, no
  # Xwayland), and the platform plugin it loads for each comes with a package it depends on (for
  # Wayland: at least recommends).
  # started_on PID: the package of the platform plugin that the program loaded
  started_on() {
    local plugin
    plugin=$(grep -o '/[^ ]*/platforms/[^ ]*\.so' "/proc/$1/maps" | head -1)
    [ -n "$plugin" ] && dpkg-query -S "$plugin" 2>/dev/null | sed 's/:.*//; s/, .*//'
  }
  # wait_window DESCRIPTION COMMAND...: waits (a minute at most) for COMMAND to succeed.
  wait_window() {
    local what=$1
    shift
    for _ in $(seq 120); do
      if "$@" >/dev/null 2>&1; then pass; return 0; fi
      kill -0 "$window" 2>/dev/null || break
      sleep 0.5
    done
    fail "$what"
    sed 's/^/    /' "$scratch/window.log"
    return 1
  }
  stop_window() {
    kill "$window" 2>/dev/null || true
    wait "$window" 2>/dev/null || true
  }
  x_window_up() { xwininfo -display "$x_display" -root -tree | grep -qF '"Lanvane  --  '; }
  sway_window_up() {
    swaymsg -s "$sway_ipc" -t get_tree | grep -qF '"name": "Lanvane  --  '
  }
  mkdir -p "$scratch/window" "$scratch/runtime"
  chmod 700 "$scratch/runtime"

  echo "== the installed window on X (Xvfb)"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$scratch/x-display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$scratch/x-display" ] && break; sleep 0.2; done
  x_display=:$(cat "$scratch/x-display")
  (cd "$scratch/window" && exec env -u WAYLAND_DISPLAY DISPLAY="$x_display" QT_QPA_PLATFORM=xcb \
    XDG_RUNTIME_DIR="$scratch/runtime" "$root/usr/bin/lanvane") >"$scratch/window.log" 2>&1 &
  window=$!
  if wait_window "the installed window shows on X" x_window_up; then
    package=$(started_on "$window" || true)
    expect "the X platform plugin's package (${package:-none}) is in Depends" \
      test -n "$package" -a -n "$(grep -E "(^|[ ,|])$package( |,|\$)" <<<"$depends")"
  fi
  stop_window
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true

  echo "== the installed window on Wayland (headless sway, no X)"
  # sway will not run as root: it runs as nobody, in a runtime directory of its own.
  sway_runtime=$(mktemp -d /tmp/lanvane-sway.XXXXXX)
  printf 'xwayland disable\n' >"$sway_runtime/config"
  chown -R 65534:65534 "$sway_runtime"
  chmod 700 "$sway_runtime"
  (cd / && exec env -i PATH="$PATH" HOME="$sway_runtime" XDG_RUNTIME_DIR="$sway_runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setpriv --reuid=65534 --regid=65534 --clear-groups sway -c "$sway_runtime/config") \
    >"$scratch/sway.log" 2>&1 &
  sway=$!
  wayland=
  for _ in $(seq 120); do
    wayland=$(find "$sway_runtime" -maxdepth 1 -type s -name 'wayland-*' | head -1)
    sway_ipc=$(find "$sway_runtime" -maxdepth 1 -type s -name 'sway-ipc.*' | head -1)
    [ -n "$wayland" ] && [ -n "$sway_ipc" ] && break
    sleep 0.5
  done
  if [ -z "$wayland" ]; then
    fail "headless sway did not start:"
    sed 's/^/    /' "$scratch/sway.log"
  else
    (cd "$scratch/window" && exec env -u DISPLAY WAYLAND_DISPLAY="$wayland" \
      QT_QPA_PLATFORM=wayland XDG_RUNTIME_DIR="$scratch/runtime" "$root/usr/bin/lanvane") \
      >"$scratch/window.log" 2>&1 &
    window=$!
    if wait_window "the installed window shows on Wayland" sway_window_up; then
      package=$(started_on "$window" || true)
      expect "the Wayland platform plugin's package (${package:-none}) is in Depends or Recommends" \
        test -n "$package" -a -n "$(grep -E "(^|[ ,|])$package( |,|\$)" <<<"$depends, $recommends")"
    fi
    stop_window
  fi
  kill "$sway" 2>/dev/null || true
  wait "$sway" 2>/dev/null || true
  rm -rf "$sway_runtime"

  # lintian: nothing to say (error, warning or note) that the package does not override with
  # its reason. In a debug build, only what its lack of optimization explains is let pass.
  status=0
  lintian --display-info --fail-on none "$deb" >"$scratch/lintian.log" 2>&1 || status=$?
  explained='^$'
  [ "$kind" = release ] || explained=': (hardening-no-fortify-functions|mismatched-override) '
  findings=$(grep -E '^[EWI]: ' "$scratch/lintian.log" | grep -vE "$explained" || true)
  if [ "$status" -ne 0 ]; then
    fail "lintian did not run (status $status):"
    sed 's/^/    /' "$scratch/lintian.log"
  else
    same "what lintian says of the package" "$findings" ""
  fi

  dpkg-deb -x "$deb" "$scratch/unpacked"
  same "the package's files and modes are the install's" \
    "$(listing "$scratch/unpacked")" "$(listing "$root")"
  # Byte for byte, but for the programs, which the package strips. (A file on one side only is
  # reported above.)
  while read -r _ path; do
    if [ ! -f "$scratch/unpacked/$path" ]; then continue; fi
    [ "$(od -An -tx1 -N4 "$root/$path" | tr -d ' ')" = 7f454c46 ] && continue
    cmp -s "$root/$path" "$scratch/unpacked/$path" || fail "the package's $path differs"
  done < <(listing "$root")

  # The licence, DEP-5 and pointing to Debian's copy of the GPL, and the changelog of this
  # version, compressed without a name or time in its header (bytes 3-7: flags and time).
  doc=$scratch/unpacked/usr/share/doc/lanvane
  same "the copyright file's format and licence" \
    "$(sed -n '1p; /^License:/p; /common-licenses/p' "$doc/copyright" 2>/dev/null | sort -u)" \
    "$(printf '%s\n' 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      'License: GPL-3+' ' License version 3 can be found in "/usr/share/common-licenses/GPL-3".' |
      sort -u)"
  same "the changelog's version" \
    "$(zcat "$doc/changelog.gz" 2>/dev/null | dpkg-parsechangelog -l- -SVersion 2>&1)" "$version"
  same "the changelog's gzip header" "$(od -An -tu1 -j3 -N5 "$doc/changelog.gz" | xargs)" \
    "0 0 0 0 0"

  # Every ELF file of the package is hardened (PIE, stack protector, fortified calls, RELRO,
  # BIND_NOW, control-flow protection). That last one is marked only where the C library's start
  # files carry it too: Debian 12's do not, so no program linked with them is marked. The
  # fortified calls are checked as lintian checks them: memcpy, memmove and memset are left
  # unchecked wherever the compiler knows no size (libstdc++'s inline string copies), so a file
  # in which only they are unprotected passes.
  skip=()
  [ "$kind" = release ] || skip+=(--nofortify)
  marked=yes
  case $arch in
    amd64 | i386)
      for start in Scrt1.o crti.o crtn.o; do
        readelf -n "$(cc -print-file-name="$start")" | grep -q 'x86 feature: IBT, SHSTK' ||
          marked=no
      done
      ;;
    *) marked=no ;;
  esac
  [ "$marked" = yes ] || skip+=(--nocfprotection)
  elves=0
  while read -r _ path; do
    file=$scratch/unpacked/$path
    [ "$(od -An -tx1 -N4 "$file" | tr -d ' ')" = 7f454c46 ] || continue
    elves=$((elves + 1))
    report=$(hardening-check --verbose "${skip[@]}" "$file" 2>&1) && { pass; continue; }
    failures=$(grep -E '^ [^:]+: no' <<<"$report" | grep -v '(ignored)$' || true)
    unprotected=$(sed -n 's/^[[:space:]]*unprotected: //p' <<<"$report" |
      grep -vxE 'w?mem(cpy|move|set)' || true)
    if [ "$failures" = " Fortify Source functions: no, only unprotected functions found!" ] &&
      [ -z "$unprotected" ]; then
      pass
    else
      fail "hardening-check ${skip[*]} $path:"
      sed 's/^/    /' <<<"$report"
    fi
  done < <(listing "$scratch/unpacked")
  same "ELF files checked by hardening-check" "$elves" 5
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
