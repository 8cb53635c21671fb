#!/usr/bin/env bash
# nft -c on the game hosts' firewall file: accepted as shipped and with the
# front's addresses set as an operator sets them (several, and prefixes),
# refused with an address that is none. And the front's places in the
# kernel: accepted, loaded twice over (one table, its rules once), and its
# places one above those of the front's HAProxy file, telnet and web, IPv4
# and IPv6, so that HAProxy refuses first, on the ports that HAProxy's
# frontends listen on. Each check runs in a network
# namespace of its own (unshare), so no ruleset of this machine is read or
# changed. Needs root; exit 77 (skipped) without it.
# Usage: nftables_test.sh HOST_NFT FRONT_LIMITS_NFT HAPROXY_CFG
set -euo pipefail
file=$1
limits=$2
config=$3
PATH=$PATH:/usr/sbin
command -v nft >/dev/null || { echo "FAIL: nft is missing: run .ci/install-tools" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: nft -c needs root"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# check EXPECTED FRONTS4 FRONTS6: nft -c on the file with those sets at its
# top (empty: as shipped).
check() {
    local expected=$1 fronts4=$2 fronts6=$3 actual output
    if [ -n "$fronts4" ]; then
        sed -e "s|^define mud_battle_fronts4 = .*|define mud_battle_fronts4 = { $fronts4 }|" \
            -e "s|^define mud_battle_fronts6 = .*|define mud_battle_fronts6 = { $fronts6 }|" \
            "$file" >"$work/host.nft"
        # The edit must have happened, or this would check the shipped file again.
        grep -qF "{ $fronts4 }" "$work/host.nft" || { echo "FAIL: no fronts4 line in $file" >&2; exit 1; }
    else
        cp "$file" "$work/host.nft"
    fi
    if output=$(unshare --net nft -c -f "$work/host.nft" 2>&1); then
        actual=valid
    else
        actual=refused
    fi
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: with fronts '${fronts4:-as shipped}' '$fronts6' the file is $actual, expected $expected:" >&2
        echo "$output" >&2
        failed=1
    fi
}

check valid "" ""
check valid "198.51.100.7" "2001:db8::7"
check valid "198.51.100.7, 198.51.100.8, 203.0.113.0/28" "2001:db8::7, 2001:db8:1::/64"
check refused "198.51.100.300" "::1"
check refused "198.51.100.7" "2001:db8::g"

# The front's places in the kernel.
if ! said=$(unshare --net nft -c -f "$limits" 2>&1); then
    echo "FAIL: nft -c refuses $limits:" >&2
    echo "$said" >&2
    failed=1
fi
# Loaded, then loaded again as its unit's reload does: the same one table.
load="nft -f $(printf %q "$limits")"
if ! listed=$(unshare --net bash -c "$load && $load && nft list ruleset" 2>&1); then
    echo "FAIL: $limits does not load twice over:" >&2
    echo "$listed" >&2
    failed=1
elif [ "$(grep -c '^table ' <<<"$listed")" -ne 1 ] || [ "$(grep -c 'ct count over' <<<"$listed")" -ne 4 ]; then
    echo "FAIL: loaded twice, $limits is not one table with its four counts:" >&2
    echo "$listed" >&2
    failed=1
fi
# chain_places CHAIN: the kernel's places in that chain, a line for each rule.
chain_places() {
    sed -n "/^    chain $1 {/,/^    }/s/.*ct count over \([0-9]*\).*/\1/p" "$limits"
}
# haproxy_places FRONTEND: the places of that frontend in the HAProxy file.
haproxy_places() {
    sed -n "/^frontend $1 /,/^\(frontend\|backend\) /s/.*\"refused:places@[^\"]*\" if { sc0_conn_cur gt \([0-9]*\) }.*/\1/p" \
        "$config"
}
# haproxy_ports FRONTEND...: the ports those frontends listen on, one a line, sorted.
haproxy_ports() {
    local frontend
    for frontend in "$@"; do
        sed -n "/^frontend $frontend /,/^\(frontend\|backend\) /s/^    bind [^ ]*:\([0-9]*\) .*/\1/p" "$config"
    done | sort -nu
}
# The kernel's chain, and the frontends whose ports it counts.
for ports in "telnet mud_battle mud_battle_tls" "web mud_battle_web mud_battle_http"; do
    read -r chain frontends <<<"$ports"
    read -ra each <<<"$frontends"
    counted=$(sed -n "s/^define mud_battle_${chain}_ports = { \(.*\) }$/\1/p" "$limits" | tr -s ', ' '\n' | sort -nu)
    listened=$(haproxy_ports "${each[@]}")
    if [ -z "$listened" ] || [ "$counted" != "$listened" ]; then
        echo "FAIL: the kernel counts the $chain ports $(tr '\n' ' ' <<<"$counted")while HAProxy's" \
            "$frontends listen on $(tr '\n' ' ' <<<"$listened")" >&2
        failed=1
    fi
    kernel=$(chain_places "$chain" | tr '\n' ' ')
    front=$(for frontend in $frontends; do haproxy_places "$frontend"; done | tr '\n' ' ')
    read -r one _ <<<"$front"
    if [ "$front" != "$one $one " ] || [ "$kernel" != "$((one + 1)) $((one + 1)) " ]; then
        echo "FAIL: the kernel's $chain places (IPv4, IPv6: $kernel) are not one above HAProxy's" \
            "($frontends: $front)" >&2
        failed=1
    fi
done

exit $failed
