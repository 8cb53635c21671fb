#!/usr/bin/env bash
# The pair's settings: mud-battle-vrrp accepts the settings an operator
# writes in /etc/default/keepalived (the least, and every one given, IPv6
# and a unicast peer among them) and writes them so that keepalived reads
# deploy/keepalived/keepalived.conf with them without a word of complaint;
# it refuses each missing, empty or malformed one, and a misspelt name,
# with its own line, writing nothing. nft -c takes the fronts' firewall
# file. Each check runs in a network namespace of its own with an eth0,
# so nothing of this machine is read or changed. Needs root; exit 77
# (skipped) without it.
# Usage: keepalived_test.sh KEEPALIVED_CFG VRRP_SCRIPT FRONT_NFT
set -euo pipefail
config=$1 script=$2 firewall=$3
PATH=$PATH:/usr/sbin:/sbin
command -v keepalived >/dev/null || { echo "FAIL: keepalived is missing: run .ci/install-tools" >&2; exit 1; }
command -v nft >/dev/null || { echo "FAIL: nft is missing: run .ci/install-tools" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: network namespaces need root"; exit 77; }

work=$(mktemp -d)
namespace=mud-battle-keepalived-$$
trap 'ip netns del "$namespace" 2>/dev/null; rm -rf "$work"' EXIT
ip netns add "$namespace"
ip -n "$namespace" link add eth0 type veth peer name eth1
ip -n "$namespace" link set eth0 up
# The file as it stands, but for where it finds the written settings.
include=/run/mud-battle-vrrp/settings.conf
grep -qx "include $include" "$config" || { echo "FAIL: $config does not include $include" >&2; exit 1; }
sed "s|^include $include\$|include $work/settings.conf|" "$config" >"$work/keepalived.conf"

failed=0
# check EXPECTED [--says TEXT] NAME=VALUE... : mud-battle-vrrp settings with
# exactly those variables set; valid: keepalived reads the file with what it
# wrote and says nothing; refused: one line with TEXT, and nothing written.
check() {
    local expected=$1 says='' output actual
    shift
    if [ "$1" = --says ]; then says=$2; shift 2; fi
    rm -f "$work/settings.conf"
    if output=$(ip netns exec "$namespace" env -i PATH="$PATH" "$@" "$script" settings "$work/settings.conf" 2>&1); then
        actual=valid
    else
        actual=refused
    fi
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: with ${*:-nothing set} the settings are $actual, expected $expected:" >&2
        echo "$output" >&2
        failed=1
    elif [ "$actual" = refused ]; then
        if [ "$(wc -l <<<"$output")" -ne 1 ] || [[ $output != "mud-battle-vrrp: "*"$says"* ]] ||
            [ -e "$work/settings.conf" ]; then
            echo "FAIL: with $* the refusal is not one line saying '$says' (or something was written):" >&2
            echo "$output" >&2
            failed=1
        fi
    else
        # keepalived's own check of the file, with the settings written: a
        # value it cannot use is a line here (its exit status says nothing).
        local said
        said=$(ip netns exec "$namespace" keepalived --config-test -f "$work/keepalived.conf" 2>&1 </dev/null || true)
        if [ -n "$said" ]; then
            echo "FAIL: with $* keepalived reads the file with complaints:" >&2
            echo "$said" >&2
            failed=1
        fi
    fi
}

least=(MUD_BATTLE_VRRP_INTERFACE=eth0 MUD_BATTLE_VRRP_ADDRESS=192.0.2.10/24)
check valid "${least[@]}"
check valid "${least[@]}" MUD_BATTLE_VRRP_ADDRESS6=2001:db8::10/64 MUD_BATTLE_VRRP_ROUTER_ID=7 \
    MUD_BATTLE_VRRP_INTERVAL=1 MUD_BATTLE_VRRP_PEER=192.0.2.4
check valid "${least[@]}" MUD_BATTLE_VRRP_ADDRESS6=2001:0db8:0:0:0:0:0:10/128 MUD_BATTLE_VRRP_INTERVAL=0.25
check valid MUD_BATTLE_VRRP_INTERFACE=eth0 MUD_BATTLE_VRRP_ADDRESS=203.0.113.200/32 MUD_BATTLE_VRRP_ROUTER_ID=255 \
    MUD_BATTLE_VRRP_INTERVAL=40
# The interface.
check refused --says "set MUD_BATTLE_VRRP_INTERFACE" MUD_BATTLE_VRRP_ADDRESS=192.0.2.10/24
check refused --says "has no interface 'eth9'" MUD_BATTLE_VRRP_INTERFACE=eth9 MUD_BATTLE_VRRP_ADDRESS=192.0.2.10/24
check refused --says "no interface name" "MUD_BATTLE_VRRP_INTERFACE=eth0 lo" MUD_BATTLE_VRRP_ADDRESS=192.0.2.10/24
# The addresses.
check refused --says "set MUD_BATTLE_VRRP_ADDRESS" MUD_BATTLE_VRRP_INTERFACE=eth0
for address in 192.0.2.10 192.0.2.256/24 192.0.2/24 192.0.2.10/33 192.0.2.10/0 2001:db8::10/64 \
    192.0.2.010/24 "192.0.2.10/24 dev lo"; do
    check refused --says "MUD_BATTLE_VRRP_ADDRESS is the virtual IPv4 address" \
        MUD_BATTLE_VRRP_INTERFACE=eth0 "MUD_BATTLE_VRRP_ADDRESS=$address"
done
for address in 2001:db8::10 2001:db8:::10/64 2001:db8::1::10/64 2001:db8:12345::10/64 1:2:3:4:5:6:7/64 \
    2001:db8::g/64 2001:db8::10/129 192.0.2.10/24; do
    check refused --says "MUD_BATTLE_VRRP_ADDRESS6 is the virtual IPv6 address" "${least[@]}" \
        "MUD_BATTLE_VRRP_ADDRESS6=$address"
done
check refused --says "MUD_BATTLE_VRRP_ADDRESS6 is empty" "${least[@]}" MUD_BATTLE_VRRP_ADDRESS6=
# The numbers.
for id in 0 256 1e2 -1 07; do
    check refused --says "MUD_BATTLE_VRRP_ROUTER_ID is a whole number from 1 to 255" "${least[@]}" \
        "MUD_BATTLE_VRRP_ROUTER_ID=$id"
done
check refused --says "MUD_BATTLE_VRRP_ROUTER_ID is empty" "${least[@]}" MUD_BATTLE_VRRP_ROUTER_ID=
for interval in 0 0.05 41 1.005 1s fast -1; do
    check refused --says "MUD_BATTLE_VRRP_INTERVAL is the seconds between advertisements" "${least[@]}" \
        "MUD_BATTLE_VRRP_INTERVAL=$interval"
done
# The peer, and a name that is none of these.
check refused --says "MUD_BATTLE_VRRP_PEER is the other front's own IPv4 address" "${least[@]}" \
    MUD_BATTLE_VRRP_PEER=front2.example.org
check refused --says "not the virtual one" "${least[@]}" MUD_BATTLE_VRRP_PEER=192.0.2.10
check refused --says "MUD_BATTLE_VRRP_ADRESS6 is no setting" "${least[@]}" MUD_BATTLE_VRRP_ADRESS6=2001:db8::10/64

# The fronts' firewall file, as shipped.
if ! said=$(unshare --net nft -c -f "$firewall" 2>&1); then
    echo "FAIL: nft -c refuses $firewall:" >&2
    echo "$said" >&2
    failed=1
fi

exit $failed
