#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Root in places that others can write, with pre-placed links and a racing rewriter. Runs in a
# private mount (and network) namespace on a scratch tmpfs, so nothing outside it can be touched.
# Usage: tests/fault/privilege.sh BUILD_BIN_DIR        (needs root)
set -uo pipefail
bin=$(cd "${1:?usage: privilege.sh BUILD_BIN_DIR}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "privilege.sh: skipped, needs root" >&2; exit 77; }
if [ -z "${LANVANE_PRIVILEGE_INNER:-}" ]; then
  LANVANE_PRIVILEGE_INNER=1 exec unshare -m -n "$0" "$@"
fi
mount --make-rprivate / || exit 1
scratch=$(mktemp -d /tmp/lanvane-privilege-XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$scratch" || exit 1
ctl="$bin/lanvanectl"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# 1. Root refuses a directory another user owns, and a world-writable one, before writing anything.
for setup in "12345 0755" "0 0777" "0 1777"; do
  read -r owner mode <<<"$setup"
  dir="$scratch/refuse-$owner-$mode"
  mkdir "$dir" && chown "$owner" "$dir" && chmod "$mode" "$dir"
  out=$(cd "$dir" && "$ctl" capture x 2>&1)
  status=$?
  check "root refuses $dir (owner $owner, mode $mode)" \
    test "$status" -eq 1 -a -z "$(ls -A "$dir")" -a "$(echo "$out" | grep -c .)" -eq 1
  echo "$out" | grep -q "Refusing to run privileged in $dir" || check "message names $dir" false
done

# 1b. Root refuses a directory of its own below one that another user owns or may write (who
#     could rename it away and put a directory of theirs in its place), and works below a
#     sticky one, where others may not rename what is not theirs.
for setup in "12345 0755 refuse" "0 0777 refuse" "0 1777 allow"; do
  read -r owner mode verdict <<<"$setup"
  parent="$scratch/parent-$owner-$mode"
  mkdir -p "$parent/mine" && chown "$owner" "$parent" && chmod "$mode" "$parent"
  out=$(cd "$parent/mine" && "$ctl" capture x 2>&1)
  status=$?
  if [ "$verdict" = refuse ]; then
    check "root refuses $parent/mine (parent's owner $owner, mode $mode)" \
      test "$status" -eq 1 -a -z "$(ls -A "$parent/mine")"
    echo "$out" | grep -q "the directory above it, $parent," || check "message names $parent: $out" false
  else
    check "root works below the sticky $parent: $out" test "$status" -eq 0
  fi
done

# 2. Root in its own directory where links were placed before: replaced, never written through;
#    another user's link to the catalogue is refused.
dir="$scratch/links"
mkdir -p "$dir/config" && cd "$dir" || exit 1
for v in 1 2 3 4; do printf 'victim %s\n' "$v" >"$scratch/victim$v"; done
ln -s "$scratch/victim1" getconfig.bat
ln -s "$scratch/victim2" setconfig.bat
ln -s "$scratch/victim3" config/netconfig0.txt
ln -s "$scratch/victim4" config/config.ini && chown -h 12345 config/config.ini
out=$("$ctl" capture x 2>&1)
status=$?
check "another user's catalogue link is refused" test "$status" -eq 1
check "the refusal says why" grep -q "belongs to another user" <<<"$out"
rm config/config.ini
number=$("$ctl" capture x)
check "capture through pre-placed links succeeds" test -n "$number"
check "the dump name taken by a link is left to it" test -L config/netconfig0.txt
"$ctl" apply "$number" >/dev/null 2>&1  # its outcome does not matter here, only what it wrote
for v in 1 2 3 4; do
  check "victim$v untouched" test "$(cat "$scratch/victim$v")" = "victim $v"
done
check "batch files are regular files now" test ! -L getconfig.bat -a ! -L setconfig.bat

# 3. A user in a directory that another user may write, with that user rewriting getconfig.bat
#    (by name, as fast as it can): what runs is always what Lanvane wrote.
dir="$scratch/race"
mkdir "$dir" && chmod 0777 "$dir" && cd "$dir" || exit 1
if ! setpriv --reuid=12345 --regid=12345 --clear-groups "$ctl" --help >/dev/null 2>&1; then
  echo "FAILED: $ctl cannot run as an unprivileged user (its directories must be searchable)"
  exit 1
fi
setpriv --reuid=23456 --regid=23456 --clear-groups sh -c '
  while [ ! -e stop ]; do
    printf "touch %s/pwned" "$PWD" > getconfig.bat.new 2>/dev/null && mv -f getconfig.bat.new getconfig.bat 2>/dev/null
  done' &
racer=$!
captures=0
for i in $(seq 1 40); do
  setpriv --reuid=12345 --regid=12345 --clear-groups "$ctl" capture "t$i" >/dev/null 2>&1 &&
    captures=$((captures + 1))
done
touch stop
wait "$racer"
check "40 captures ran under a racing rewriter ($captures filed)" test "$captures" -eq 40
check "the rewriter's command never ran" test ! -e pwned

cd / && umount "$scratch" && rmdir "$scratch"
echo "$failures failed"
[ "$failures" -eq 0 ]
