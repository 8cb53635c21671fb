#!/usr/bin/env bash
# nft -c on the game hosts' firewall file: accepted as shipped and with the
# front's addresses set as an operator sets them (several, and prefixes),
# refused with an address that is none. Each check runs in a network
# namespace of its own (unshare), so no ruleset of this machine is read or
# changed. Needs root; exit 77 (skipped) without it.
# Usage: nftables_test.sh HOST_NFT
set -euo pipefail
file=$1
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

exit $failed
