#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR, as a packager would, and checks the installed copy:
# its programs run their own netsh (never another on PATH), the menu entry validates and its
# launcher starts lanvane in the per-user data directory, the man pages render and cover every
# command, and the Debian package holds exactly what the install does.
# Changes no network setting: the only network shell commands run are the dump and the
# fingerprint.
#
# install_test.sh BUILD_DIR VERSION ICON_EXPORTER
set -euo pipefail
build=$1
version=$2
export_icons=$3

# A capture also reads what identifies the network, which may send one datagram to a gateway to
# learn its link-layer address: as root, the test runs in a network namespace of its own
# (loopback only). (A user namespace would not do: the directories above the scratch one would
# belong to an unmapped user there, which lanvanectl, privileged in it, refuses to work under.)
if [ "${INSTALL_TEST_PRIVATE_NETWORK:-}" != 1 ] && [ "$(id -u)" -eq 0 ]; then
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
same "the entry's Exec" "$(sed -n 's/^Exec=//p' "$desktop")" "$private/lanvane-launch"
same "the entry's names" "$(grep -E '^Name(\[zh_CN\])?=' "$desktop")" \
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
EOF
chmod +x "$launch/usr/bin/lanvane"
ln -s "$launch$private/lanvane-launch" "$scratch/elsewhere/lanvane-launch"
mkdir -p "$scratch/existing/lanvane"
chmod 755 "$scratch/existing/lanvane"
# HOME | XDG_DATA_HOME (- for unset) | launcher | expected directory (- for a refusal) | its mode
while IFS='|' read -r home xdg launcher expected mode; do
  rm -f "$scratch/started"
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
  (cd "$scratch" && "${env[@]}" "$launcher" --one 'two words') || true
  same "where the launcher started lanvane ($case)" "$(cat "$scratch/started" 2>/dev/null)" \
    "$expected|--one two words"
  same "the data directory's mode ($case)" "$(stat -c %a "$expected" 2>/dev/null)" "$mode"
done <<EOF
$scratch/home1|$scratch/xdg|$launch$private/lanvane-launch|$scratch/xdg/lanvane|700
$scratch/home2|-|$launch$private/lanvane-launch|$scratch/home2/.local/share/lanvane|700
$scratch/home3||$launch$private/lanvane-launch|$scratch/home3/.local/share/lanvane|700
$scratch/home4|relative/data|$launch$private/lanvane-launch|$scratch/home4/.local/share/lanvane|700
$scratch/home5|$scratch/existing|$scratch/elsewhere/lanvane-launch|$scratch/existing/lanvane|755
-|-|$launch$private/lanvane-launch|-|-
relative|-|$launch$private/lanvane-launch|-|-
EOF
expect "the launcher made the parents of the default data directory private" \
  test "$(stat -c %a "$scratch/home2/.local" "$scratch/home2/.local/share" | xargs)" = "700 700"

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
  for dependency in 'pkexec' 'fonts-arphic-uming | fonts-noto-cjk' 'libc6' 'libqt6widgets6'; do
    expect "Depends holds $dependency (it is: $depends)" grep -qF -- "$dependency" <<<"$depends"
  done
  same "Recommends" "$(dpkg-deb -f "$deb" Recommends)" "network-manager"
  expect "NetworkManager is not required" test -z "$(grep -F network-manager <<<"$depends")"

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
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
