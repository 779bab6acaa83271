#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fault injection for the catalogue: captures and deletes killed (SIGKILL) at random moments, two
# writers at once, and a hand editor that takes no lock. Then one more write, and the checks: no
# torn catalogue, no lost entry, no half-entry (a number in one list only), no orphan dump, no
# leftover temporary file, no number handed out twice. Prints the figures, with how many hand
# edits were kept (an edit that lands in the few microseconds between a writer's last look and its
# rename can still be lost; the unit tests pin the mechanism down, so that figure is reported, not
# asserted).
#
# EDITOR=append (the default) appends to the catalogue in place; EDITOR=sed edits it with sed -i,
# which reads, rewrites and renames the whole file without a lock: a Lanvane write that lands
# inside one of its rewrites is overwritten by it (the editor's own race, which no writer can
# close), so that run checks the hand edits and reports Lanvane's losses instead of failing on them.
#
# Usage: [EDITOR=sed] tests/fault/harness.sh BUILD_BIN_DIR [ROUNDS]   (scripts/test: a short form)
# Runs in a private network namespace when it can, so the dumps see only a loopback interface.
set -uo pipefail
bin=$(cd "${1:?usage: harness.sh BUILD_BIN_DIR [ROUNDS]}" && pwd)
rounds=${2:-120}
if [ -z "${LANVANE_HARNESS_INNER:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  LANVANE_HARNESS_INNER=1 exec unshare -n "$0" "$@"
fi

work=$(mktemp -d /tmp/lanvane-harness-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
ctl="$bin/lanvanectl"
log="$work/.log"
mkdir -p "$log"

# Sleeps a random number of milliseconds below $1.
nap() { sleep "0.$(printf '%03d' $((RANDOM % $1)))"; }

# One writer: captures (some killed part-way) and deletes of filed numbers (some killed).
writer() {
  local id=$1 i
  for ((i = 0; i < rounds; i++)); do
    if ((RANDOM % 3 == 0)); then
      local n
      n=$(sed -n 's/^\([0-9]\+\)=netconfig.*/\1/p' config/config.ini 2>/dev/null | shuf -n 1)
      [ -n "$n" ] || continue
      "$ctl" delete "$n" >/dev/null 2>>"$log/errors" &
      local pid=$! kind=delete
    else
      "$ctl" capture "w$id-$i" >>"$log/captured.$id" 2>>"$log/errors" &
      local pid=$! kind=capture
    fi
    if ((RANDOM % 2 == 0)); then
      nap 30
      kill -9 "$pid" 2>/dev/null && echo "$kind" >>"$log/killed"
    fi
    wait "$pid" 2>/dev/null
    [ "$kind" = delete ] && echo "$n" >>"$log/deleted"
  done
}

# A hand editor that takes no lock: appends a key, or edits with sed -i (a new file renamed in).
editor() {
  local i
  for ((i = 0; i < rounds; i++)); do
    [ -f config/config.ini ] || { nap 20; continue; }
    if [ "${EDITOR:-append}" = append ]; then
      printf '[HAND%d]\r\nk=v\r\n' "$i" >>config/config.ini
    else
      sed -i "1s/^/; sed $i\r\n/" config/config.ini
    fi
    echo "$i" >>"$log/edits"
    nap 40
  done
}

mkdir config
"$ctl" capture first >>"$log/captured.0" || exit 1
writer 1 & w1=$!
writer 2 & w2=$!
editor & e=$!
wait "$w1" "$w2" "$e"
# The next write settles what killed writers left.
"$ctl" capture last >>"$log/captured.0" 2>>"$log/errors"

ini=config/config.ini
section() { awk -v s="[$1]" '{ sub(/\r$/, "") } /^\[/ { on = ($0 == s) } on && /^[0-9]+=/ { sub(/=.*/, ""); print }' "$ini" | sort; }
files=$(section CONFFILELIST)
titles=$(section CONFTITLELIST)

torn=0
# Every line complete (CR LF ended) and one of: section, key=value, comment.
[ -n "$(tail -c 2 "$ini" | od -An -c | grep '\\r  \\n')" ] || torn=1
torn=$((torn + $(tr -d '\r' <"$ini" | grep -cvE '^(\[[^]]*\]|[^=;[]+=.*|;.*)$')))
half=$(comm -3 <(echo "$files") <(echo "$titles") | grep -c .)
orphans=0
for dump in config/netconfig*.txt; do
  [ -e "$dump" ] || continue
  n=${dump#config/netconfig}
  n=${n%.txt}
  echo "$files" | grep -qx "$n" || orphans=$((orphans + 1))
done
missing=0
for n in $files; do [ -f "config/netconfig$n.txt" ] || missing=$((missing + 1)); done
leftovers=$(find config -mindepth 1 \( -name '.config.ini*' -o -path 'config/.lanvane/dump.*' \
  -o -path 'config/.lanvane/capture/config/*' -o -name '.netconfig*' \) | grep -c .)
printed=$(cat "$log"/captured.* | grep -c .)
twice=$(cat "$log"/captured.* | sort | uniq -d | grep -c .)
lost=0
for n in $(cat "$log"/captured.*); do
  echo "$files" | grep -qx "$n" && continue
  grep -qx "$n" "$log/deleted" 2>/dev/null || lost=$((lost + 1))
done
edits=$(grep -c . "$log/edits")
kept=$(grep -c -e '^\[HAND' -e '^; sed ' "$ini")
killed=$(grep -c . "$log/killed" 2>/dev/null)

echo "rounds per writer: $rounds; captures filed: $printed; killed: $killed"
echo "torn: $torn; lost: $lost; half-entries: $half; orphan dumps: $orphans;" \
  "filed without dump: $missing; leftover temporary files: $leftovers; numbers twice: $twice"
echo "hand edits (${EDITOR:-append}) kept: $kept of $edits"
if [ "${EDITOR:-append}" = sed ]; then
  [ $((torn + half + leftovers + twice)) -eq 0 ]
else
  [ $((torn + lost + half + orphans + missing + leftovers + twice)) -eq 0 ]
fi
