#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The property every machine must have, as a table: rows are machines, columns are checks, and
# every cell runs in fresh private namespaces of its own.
#
#   where-taken.sh LANVANECTL NETSH ROW [CHECK...]     (as root; all checks when none is named)
#
# Rows (a function machine_ROW each, and its entry in `enter` below):
#   laptop   a real NetworkManager (nm-namespace.sh): nm0 on DHCP, nm1 on DHCP with router
#            advertisements, a docker-like bridge with a veth port, a libvirt-like bridge with its
#            own dnsmasq and a tap port, and WireGuard-like and Tailscale-like tunnels (tun devices
#            held open) with the very rules and routes wg-quick and tailscale make, all up before
#            the capture. The second configuration: nm1 static (address, gateway, DNS server).
#   kernel   no NetworkManager: k0 static, k1 on DHCP from dhclient with the kernel's router
#            discovery, the same bridges, and the tunnels coming up after the first capture. The
#            second configuration: k0 with another address and gateway.
#   server   a real systemd-networkd (networkd-namespace.sh): nd0 on DHCPv4, router
#            advertisements and DHCPv6, all run by networkd in user space, and the bridge ndbr0
#            that networkd makes and configures statically; the docker-like bridge and the
#            WireGuard-like tunnel beside them.
#            The second configuration: ndbr0 with another address and gateway.
# Checks (a function check_CHECK each):
#   same     `netsh exec` of the dump just taken says "nothing to change" and moves nothing: links,
#            addresses, routes of every table and rules (`ip -d -j`, both families), the resolver
#            file and NetworkManager's keyfiles are the same before and after.
#   switch   from a second configuration, made by hand and captured there, to the first, the
#            second and the first again through exec touches no object of another program:
#            everything but the switched interface's IPv4 addresses and routes, the resolver and
#            that interface's keyfile stays as it was, and no keyfile takes up a tunnel's rule or
#            route.
#   agree    `lanvanectl diff N` and `lanvanectl status` agree with what exec then does: diff says
#            "changes nothing" exactly when status lists N and exec says "nothing to change", exec
#            moves something exactly when it says so, and diff names every interface whose
#            addresses or routes exec moves (and the routes through no interface and rules when
#            those move).
# Only what moves by itself is normalised: an address's remaining lifetimes (forever, 0 and
# "finite" are kept apart), whether a route expires (not the seconds left), the bridges' timers
# and the value (not the presence) of a keyfile's timestamp.
#
# Adding a row: write machine_NAME, which builds the machine inside the namespaces that
# `enter[NAME]` names (nm: nm-namespace.sh's NetworkManager; plain: bare network, mount, UTS and PID
# namespaces; another harness: an enter_KIND function beside enter_nm) and sets:
#   switched       the interface that the second configuration sets otherwise (IPv4)
#   second         a function that makes the second configuration by hand
#   ready          a function that succeeds once the other programs' objects are all in place
#                  (leases, router advertisements' addresses and routes), printing what is
#                  missing otherwise; settling polls it, with no address tentative, spanning
#                  tree and NetworkManager at rest and two snapshots a moment apart the same
#   after_capture  optional: a function run once right after the first capture
#   foreign_re     an extended regular expression for keyfile lines that would carry another
#                  program's rules or routes
# and, where the resolver is not the resolver file, a function resolver printing its state as
# JSON lines (see snapshot). The pieces below (docker_bridge, libvirt_bridge, wireguard,
# tailscale) build the common parts. Adding a check: write check_NAME and add NAME to `checks`.
#
# Exits 77 (a skip) only where pieces are missing on a machine that runs a service manager; on
# containers and CI (where scripts/deps installs everything) a missing piece is a failure.
set -euo pipefail

self=$(realpath "$0")
here=$(dirname "$self")
checks=(same switch agree)
declare -A enter=([laptop]=nm [kernel]=plain [server]=networkd)

missing() {
  if [ -d /run/systemd/system ] && [ -z "${CI:-}" ]; then
    echo "where-taken: skipped: $1" >&2
    exit 77
  fi
  echo "where-taken: $1 (scripts/deps installs what the tests need)" >&2
  exit 1
}

# ---- Entering a cell's namespaces ----

enter_nm() { "$here/nm-namespace.sh" run "$self" __cell "$@"; }

enter_networkd() { "$here/networkd-namespace.sh" run "$self" __cell "$@"; }

enter_plain() {
  # UTS: dhclient's script sets the host name the server gives. PID: every daemon and holder
  # started here ends with the cell.
  unshare -n -m -u -p -f --mount-proc --propagation private "$self" __plain "$@"
}

plain_inside() {
  # The resolver file may be a link into /run (systemd-resolved's stub): its target is made anew
  # in the private /run, and the scratch file bound over it there.
  local target scratch
  target=$(realpath -m /etc/resolv.conf)
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p /run/netns
  case $target in /run/*) mkdir -p "${target%/*}" && : >"$target" ;; esac
  scratch=$(mktemp /tmp/lanvane-taken-resolv.XXXXXX)
  mount --bind "$scratch" /etc/resolv.conf
  rm -f "$scratch"  # the mount keeps it
  [ -d /var/lib/dhcp ] && mount -t tmpfs tmpfs /var/lib/dhcp
  ip link set lo up
  exec "$self" __cell "$@"
}

# ---- What a machine holds, one JSON object a line ----

# Links, addresses, routes of every table and rules of both families, the resolver and
# NetworkManager's keyfiles; sorted, so that a diff shows objects that come and go.
snapshot() {
  {
    ip -d -j link show | jq -c '.[] | {what: "link"} + . |
      if .linkinfo.info_data then .linkinfo.info_data |=
        del(.hello_timer, .tcn_timer, .topology_change_timer, .gc_timer) else . end |
      if .linkinfo.info_slave_data then .linkinfo.info_slave_data |=
        del(.hold_timer, .message_age_timer, .forward_delay_timer) else . end'
    ip -d -j addr show | jq -c '.[] | .ifname as $n | .addr_info[] |
      {what: "addr", ifname: $n} + . |
      (.valid_life_time, .preferred_life_time) |=
        (if . == 4294967295 then "forever" elif . == 0 then 0 else "finite" end)'
    local family
    for family in 4 6; do
      ip -d -j -$family route show table all | jq -c --arg f "$family" \
        '.[] | {what: ("route" + $f)} + . | if has("expires") then .expires = true else . end'
      ip -d -j -$family rule show | jq -c --arg f "$family" '.[] | {what: ("rule" + $f)} + .'
    done
    resolver
    keyfiles
  } | LC_ALL=C sort
}

resolver() {
  jq -R -c '{what: "resolv.conf", line: .}' /etc/resolv.conf
}

keyfiles() {
  local file iface
  for file in /etc/NetworkManager/system-connections/* /run/NetworkManager/system-connections/*; do
    [ -f "$file" ] || continue
    iface=$(sed -n 's/^interface-name=//p' "$file" | head -n1)
    awk -v file="${file##*/}" -v iface="$iface" '
      /^\[/ { section = $0; next }
      NF { printf "%s\t%s\t%s\t%s\n", file, iface, section, $0 }' "$file" |
      # When NetworkManager last wrote the connection moves; whether it wrote one stays.
      sed 's/\ttimestamp=[0-9]*$/\ttimestamp=(a time)/' |
      jq -R -c 'split("\t") | {what: "keyfile", iface: .[1], file: .[0], section: .[2], line: .[3]}'
  done
}

# What belongs to other programs (and to the configuration's unswitched parts): all but the
# switched interface's IPv4 addresses and routes, the resolver and the switched interface's keyfile.
others() {
  jq -c --arg s "$switched" 'select(
    ((.what == "addr" and .ifname == $s and .family == "inet") or
     (.what == "route4" and .dev == $s) or (.what == "keyfile" and .iface == $s) or
     (.what == "resolv.conf")) | not)'
}

# The interfaces whose addresses, routes or link exec moved ("machine" for rules and routes
# through no interface) between two snapshots.
moved_parts() {  # moved_parts BEFORE AFTER
  diff <(echo "$1") <(echo "$2") | sed -n 's/^[<>] //p' |
    jq -r 'select(.what | test("^(link|addr|route|rule)")) |
      if (.what | test("^rule")) then "machine" else (.ifname // .dev // "machine") end' |
    LC_ALL=C sort -u
}

# ---- Waiting for the machine to settle ----

tentative() {
  ip -j addr show | jq -e '[.[].addr_info[] | select(.tentative or .dadfailed)] | length > 0' \
    >/dev/null
}

# Spanning tree at work: a bridge port still listening or learning (which takes its bridge's
# carrier, and with it routes' flags and link-local addresses, a moment later), or a topology
# change, during which a bridge ages its addresses out faster.
bridges_busy() {
  ip -d -j link show | jq -e '[.[] | select(
    (.linkinfo.info_slave_kind == "bridge" and
      (.linkinfo.info_slave_data.state | IN("forwarding", "disabled") | not)) or
    (.linkinfo.info_kind == "bridge" and
      (.linkinfo.info_data.topology_change != 0 or
       .linkinfo.info_data.topology_change_detected != 0)))]
    | length > 0' >/dev/null
}

nm_busy() {
  [ -n "${NM_TEST_HARNESS:-}" ] || return 1
  nmcli -t -f DEVICE,STATE device | grep -Eq ':(connecting|deactivating)'
}

# Until the other programs' objects are in place, no address is tentative, NetworkManager is at
# rest and two snapshots a moment apart are the same; 90 s at most, then says what is missing.
settle() {
  local deadline=$((SECONDS + 90)) last='' now
  while :; do
    now=$(snapshot)
    if [ "$now" = "$last" ] && ! tentative && ! bridges_busy && ! nm_busy &&
      ready >/dev/null 2>&1; then
      return 0
    fi
    if [ $SECONDS -ge $deadline ]; then
      local why
      why=$(ready 2>&1 | sed 's/^/ /' || true)
      tentative && why+=' addresses still tentative'
      bridges_busy && why+=' spanning tree at work'
      nm_busy && why+=' NetworkManager activating'
      note "the machine did not settle within 90 s:$why"
      return 1
    fi
    last=$now
    sleep 0.5
  done
}

# ---- Running lanvanectl and netsh ----

failures=0
first="" second=""  # the numbers of the two configurations (two_configurations)
note() { echo "where-taken: $row/$check: $*" >&2; }
fail() {
  note "FAIL: $*"
  failures=$((failures + 1))
}

capture() {  # capture TITLE VARIABLE: sets VARIABLE to the number of the configuration captured now
  local number
  number=$("$ctl" capture "$1") || { fail "lanvanectl capture $1 failed"; return 1; }
  grep -q '^[0-9][0-9]*$' <<<"$number" || { fail "lanvanectl capture $1 said: $number"; return 1; }
  printf -v "$2" '%s' "$number"
}

dump_file() { echo "config/netconfig$1.txt"; }

# apply N: exec of configuration N between two settled snapshots. Sets before, after, said
# (nothing, changes or fails) and exec_err.
apply() {
  settle || true
  before=$(snapshot)
  local status=0
  "$netsh" exec "$(dump_file "$1")" >"$work/out" 2>"$work/err" || status=$?
  exec_err=$(cat "$work/err")
  said=changes
  grep -q 'nothing to change' <<<"$exec_err" && said=nothing
  [ $status -eq 0 ] || said=fails
  settle || true
  after=$(snapshot)
}

# diff_says N: sets verdict to what diff says of configuration N (nothing, changes or fails), and
# diff_text to its words.
diff_says() {
  diff_text=$("$ctl" diff "$1" 2>&1) || true
  if grep -q 'applying it changes nothing' <<<"$diff_text"; then verdict=nothing
  elif grep -q 'applying it fails\|cannot be applied' <<<"$diff_text"; then verdict=fails
  else verdict=changes; fi
}

# The parts diff names: interfaces ("IF": …) and "machine" for the routes through no interface and
# rules.
diff_parts() {
  sed -n 's/^"\([^"]*\)":.*/\1/p; s/^routes through no interface and rules:.*/machine/p' <<<"$1" |
    LC_ALL=C sort -u
}

in_status() { "$ctl" status 2>/dev/null | cut -f1 | grep -qx "$1"; }

show_diff() { diff <(echo "$1") <(echo "$2") || true; }

# The first configuration as found, then the second made by hand and captured: sets first, second.
two_configurations() {
  capture first first || return 1
  if declare -F after_capture >/dev/null; then
    after_capture
    settle || true
  fi
  second
  settle || true
  capture second second || return 1
}

# ---- The checks ----

check_same() {
  local n
  capture now n || return
  if declare -F after_capture >/dev/null; then
    after_capture
  fi
  apply "$n"
  [ "$said" = nothing ] || fail "exec of the dump just taken said $said, not \"nothing to change\":
$exec_err"
  [ "$before" = "$after" ] || fail "exec of the dump just taken moved the machine:
$(show_diff "$before" "$after")"
}

check_switch() {
  two_configurations || return
  local n label
  for n in "$first" "$second" "$first"; do
    [ "$n" = "$first" ] && label="back to the first configuration" || label="to the second"
    apply "$n"
    [ "$said" != fails ] || fail "$label: exec failed: $exec_err"
    local was is
    was=$(others <<<"$before")
    is=$(others <<<"$after")
    [ "$was" = "$is" ] || fail "$label: exec touched what is not $switched's IPv4 configuration:
$(show_diff "$was" "$is")
--- exec said:
$exec_err"
    if [ -n "${foreign_re:-}" ]; then
      local taken
      taken=$(jq -r 'select(.what == "keyfile") | "\(.file): \(.line)"' <<<"$after" |
        grep -E "$foreign_re" || true)
      [ -z "$taken" ] || fail "$label: keyfiles hold another program's rules or routes:
$taken"
    fi
  done
}

check_agree() {
  two_configurations || return
  local n m verdict listed
  for n in "$second" "$first" "$first" "$second"; do
    # status lists exactly the configurations whose diff changes nothing.
    for m in "$first" "$second"; do
      diff_says "$m"
      listed=no
      in_status "$m" && listed=yes
      { [ "$verdict" = nothing ] && [ $listed = yes ]; } ||
        { [ "$verdict" != nothing ] && [ $listed = no ]; } ||
        fail "configuration $m: status lists it: $listed, diff says: $verdict
$diff_text"
    done
    diff_says "$n"
    local named=$diff_text
    apply "$n"
    [ "$verdict" = "$said" ] || fail "configuration $n: diff says $verdict, exec $said
--- diff:
$named
--- exec:
$exec_err"
    if [ "$said" = nothing ] && [ "$before" != "$after" ]; then
      fail "configuration $n: exec said \"nothing to change\" but moved the machine:
$(show_diff "$before" "$after")"
    elif [ "$said" = changes ] && [ "$before" = "$after" ]; then
      fail "configuration $n: exec said it changed something, but nothing moved"
    fi
    local unnamed
    unnamed=$(LC_ALL=C comm -23 <(moved_parts "$before" "$after") <(diff_parts "$named"))
    [ -z "$unnamed" ] ||
      fail "configuration $n: exec moved $(paste -sd, <<<"$unnamed"), which diff does not name:
--- diff:
$named
--- moved:
$(show_diff "$before" "$after")"
  done
}

# ---- The pieces of a machine ----

# hold_tun NAME tun|tap: a tun or tap device held open by a process, as a VPN's daemon or a
# virtual machine holds it (it goes when the cell ends).
hold_tun() {
  python3 -c '
import fcntl, os, signal, struct, sys
fd = os.open("/dev/net/tun", os.O_RDWR)
flags = (0x0001 if sys.argv[2] == "tun" else 0x0002) | 0x1000  # IFF_TUN/IFF_TAP, IFF_NO_PI
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", sys.argv[1].encode(), flags))  # TUNSETIFF
signal.pause()' "$1" "$2" &
  wait_for 20 "$1" ip link show dev "$1"
}

wait_for() {  # wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds
  local seconds=$1 what=$2
  local deadline=$((SECONDS + seconds))
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] ||
      { echo "where-taken: $what did not come within ${seconds}s" >&2; return 1; }
    sleep 0.05
  done
}

# What docker makes: docker0 with a container's veth end as its port, the other end in the
# container's namespace.
docker_bridge() {
  sysctl -qw net.ipv4.ip_forward=1
  ip link add docker0 type bridge
  ip addr add 172.17.0.1/16 dev docker0
  ip link set docker0 up
  ip netns add container
  ip link add veth3f2a9c1 type veth peer name eth0 netns container
  ip link set veth3f2a9c1 master docker0 up
  ip -n container addr add 172.17.0.2/16 dev eth0
  ip -n container link set eth0 up
  ip -n container route add default via 172.17.0.1
}

# What libvirt's default network makes: virbr0 with its own dnsmasq, and a virtual machine's tap
# as its port.
libvirt_bridge() {
  # Spanning tree on with libvirt's "delay 0", which the kernel makes its least, 2 s.
  ip link add virbr0 type bridge stp_state 1 forward_delay 200
  ip addr add 192.168.122.1/24 brd 192.168.122.255 dev virbr0
  ip link set virbr0 up
  hold_tun vnet0 tap
  ip link set vnet0 master virbr0 up
  dnsmasq --conf-file=/dev/null --strict-order --port=0 --bind-interfaces --interface=virbr0 \
    --except-interface=lo --dhcp-range=192.168.122.2,192.168.122.254,255.255.255.0 \
    --dhcp-no-override --dhcp-authoritative --dhcp-leasefile="$work/virbr0.leases" \
    --pid-file="$work/virbr0.pid" --user=root
  wait_for 10 "virbr0's dnsmasq" test -s "$work/virbr0.pid"
}

# What wg-quick up runs for a tunnel with AllowedIPs = 0.0.0.0/0, ::/0 (a tun device instead of a
# WireGuard link, which this kernel may lack).
wireguard() {
  hold_tun wg0 tun
  ip -4 address add 10.8.0.2/24 dev wg0
  ip -6 address add fd00:8::2/64 dev wg0
  ip link set mtu 1420 up dev wg0
  local f
  for f in 6 4; do
    ip -$f route add "$([ $f = 4 ] && echo 0.0.0.0/0 || echo ::/0)" dev wg0 table 51820
    ip -$f rule add not fwmark 51820 table 51820
    ip -$f rule add table main suppress_prefixlength 0
  done
}

# What tailscaled sets up, in both families.
tailscale() {
  hold_tun tailscale0 tun
  ip link set tailscale0 mtu 1280 up
  ip addr add 100.101.102.103/32 dev tailscale0
  ip -6 addr add fd7a:115c:a1e0::4c01:2a2b/128 dev tailscale0
  local f
  for f in 4 6; do
    ip -$f rule add pref 5210 fwmark 0x80000/0xff0000 table main
    ip -$f rule add pref 5230 fwmark 0x80000/0xff0000 table default
    ip -$f rule add pref 5250 fwmark 0x80000/0xff0000 type unreachable
    ip -$f rule add pref 5270 table 52
  done
  ip route add 100.64.0.0/10 dev tailscale0 table 52
  ip route add 100.100.100.100 dev tailscale0 table 52
  ip route add throw 127.0.0.0/8 table 52
  ip -6 route add fd7a:115c:a1e0::/48 dev tailscale0 table 52
}

has_addr() {  # has_addr IF FAMILY SCOPE-OR-FLAG: a dynamic address of that family
  ip -j addr show dev "$1" | jq -e --arg f "$2" \
    '[.[].addr_info[] | select(.family == $f and .scope == "global" and .dynamic)] | length > 0' \
    >/dev/null
}

ra_default() { ip -6 route show default dev "$1" | grep -q 'proto ra'; }

# ---- The machines ----

machine_laptop() {
  nmcli connection add type ethernet ifname nm0 con-name nm0 ipv4.method auto \
    ipv6.method disabled >/dev/null
  nmcli connection modify nm1 ipv6.method auto ipv6.ip6-privacy 0 ipv6.addr-gen-mode eui64
  nmcli connection up nm0 >/dev/null
  nmcli connection up nm1 >/dev/null
  docker_bridge
  libvirt_bridge
  wireguard
  tailscale
  switched=nm1
  second() {
    nmcli connection modify nm1 ipv4.method manual ipv4.addresses 10.78.0.20/24 \
      ipv4.gateway 10.78.0.1 ipv4.dns 10.78.0.53
    nmcli device reapply nm1 >/dev/null
  }
  ready() {
    has_addr nm0 inet || { echo "nm0 has no lease"; return 1; }
    has_addr nm1 inet6 || { echo "nm1 has no address from router advertisements"; return 1; }
    ra_default nm1 || { echo "nm1 has no default route from router advertisements"; return 1; }
    local dev
    for dev in docker0 virbr0; do
      nmcli -t -f DEVICE,STATE device | grep -q "^$dev:connected (externally)" ||
        { echo "NetworkManager has not taken $dev up as external"; return 1; }
    done
  }
  foreign_re='routing-rule|table=(51820|52)([^0-9]|$)|suppress|fwmark|127\.0\.0\.0/8'
}

machine_kernel() {
  local tool
  for tool in dhclient dnsmasq; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
  ip netns add peer
  ip link add k0 type veth peer name q0 netns peer
  ip link add k1 type veth peer name q1 netns peer
  ip -n peer addr add 10.80.0.1/24 dev q0
  ip -n peer addr add 10.80.0.254/24 dev q0
  ip -n peer addr add 10.81.0.1/24 dev q1
  ip -n peer addr add 2001:db8:81::1/64 dev q1 nodad
  ip -n peer link set lo up
  ip -n peer link set q0 up
  ip -n peer link set q1 up
  ip netns exec peer dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --port=0 \
    --bind-interfaces --interface=q1 --except-interface=lo \
    --dhcp-range=10.81.0.100,10.81.0.150,255.255.255.0,1h \
    --dhcp-option=option:router,10.81.0.1 --dhcp-option=option:dns-server,10.81.0.53 \
    --dhcp-option=option:classless-static-route,10.91.0.0/16,10.81.0.5,0.0.0.0/0,10.81.0.1 \
    --enable-ra --dhcp-range=::,constructor:q1,ra-only,64,1h \
    --dhcp-leasefile="$work/peer.leases" --pid-file="$work/peer.pid" --user=root
  wait_for 10 "the peer's dnsmasq" test -s "$work/peer.pid"

  ip link set k0 up
  ip addr add 10.80.0.2/24 dev k0
  ip route add default via 10.80.0.1 dev k0 metric 50
  ip route add 10.90.0.0/16 via 10.80.0.9 dev k0 proto static
  printf 'nameserver 10.80.0.53\n' >/etc/resolv.conf
  ip link set k1 up
  dhclient -4 -pf "$work/dhclient.pid" -lf "$work/dhclient.leases" k1
  docker_bridge
  libvirt_bridge
  switched=k0
  after_capture() {
    wireguard
    tailscale
  }
  second() {
    ip -4 addr flush dev k0
    ip addr add 10.80.0.3/24 dev k0
    ip route add default via 10.80.0.254 dev k0 metric 50
  }
  ready() {
    has_addr k1 inet || { echo "k1 has no lease"; return 1; }
    ip -4 route show dev k1 | grep -q '^10.91.0.0/16 via 10.81.0.5' ||
      { echo "dhclient's classless route is missing"; return 1; }
    has_addr k1 inet6 || { echo "k1 has no address from router advertisements"; return 1; }
    ra_default k1 || { echo "k1 has no default route from router advertisements"; return 1; }
  }
}

machine_server() {
  # networkd has configured its interfaces when the harness runs the cell.
  docker_bridge
  wireguard
  switched=ndbr0
  second() {
    ip -4 addr flush dev ndbr0
    ip addr add 10.82.0.3/24 dev ndbr0
    ip route add default via 10.82.0.1 dev ndbr0 metric 60
  }
  ready() {
    "$ND_TEST_HARNESS" wait-networkd >/dev/null 2>&1 ||
      { echo "networkd's leases, DHCPv6 address or router advertisements' routes are missing"; return 1; }
  }
}

# ---- One cell: a machine and a check ----

cell() {
  row=$1 check=$2
  work=$(mktemp -d /tmp/lanvane-taken.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  mkdir config
  for tool in jq python3; do command -v "$tool" >/dev/null || missing "$tool is not installed"; done
  "machine_$row"
  settle || fail "the machine did not come up"
  "check_$check"
  if [ $failures -eq 0 ]; then note ok; else note "$failures failed"; fi
  [ $failures -eq 0 ]
}

case ${1:-} in
  __plain) shift; plain_inside "$@"; exit ;;
  __cell)
    ctl=$2 netsh=$3
    shift
    cell "$3" "$4"
    exit
    ;;
  *)
    [ $# -ge 3 ] || { sed -n '2,/^set -euo/p' "$self" | sed '$d' >&2; exit 2; }
    ctl=$(realpath "$1") netsh=$(realpath "$2") row=$3
    shift 3
    [ -n "${enter[$row]:-}" ] || { echo "where-taken: no machine \"$row\"" >&2; exit 2; }
    [ "$(id -u)" -eq 0 ] || missing "private namespaces need root"
    [ $# -gt 0 ] || set -- "${checks[@]}"
    case ${enter[$row]} in
      nm) "$here/nm-namespace.sh" check || exit $? ;;
      networkd) "$here/networkd-namespace.sh" check || exit $? ;;
    esac
    result=0
    for check in "$@"; do
      declare -F "check_$check" >/dev/null ||
        { echo "where-taken: no check \"$check\"" >&2; exit 2; }
      status=0
      "enter_${enter[$row]}" "$ctl" "$netsh" "$row" "$check" || status=$?
      if [ $status -eq 77 ]; then exit 77; fi
      [ $status -eq 0 ] || result=1
    done
    exit $result
    ;;
esac
