#!/usr/bin/env bash
# haproxy -c on the project's HAProxy file: accepted with one host, three,
# all eight that it has room for, and an IPv6 host; refused with no host or an
# empty one. The addresses are documentation ones: nothing connects to them.
# Usage: config_test.sh HAPROXY_CFG
set -euo pipefail
config=$1
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] ||
    { echo "FAIL: haproxy is missing: run .ci/install-tools" >&2; exit 1; }
PATH=$PATH:/usr/sbin

failed=0
# check EXPECTED NAME=VALUE... : haproxy -c with exactly those hosts set.
check() {
    local expected=$1
    shift
    local output
    if output=$(env -u MUD_BATTLE_HOST1 -u MUD_BATTLE_HOST2 -u MUD_BATTLE_HOST3 \
        "$@" haproxy -c -f "$config" 2>&1); then
        actual=valid
    else
        actual=refused
    fi
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: with ${*:-no host} the file is $actual, expected $expected:" >&2
        echo "$output" >&2
        failed=1
    fi
}

check valid MUD_BATTLE_HOST1=192.0.2.11:4000
check valid MUD_BATTLE_HOST1=192.0.2.11:4000 MUD_BATTLE_HOST2=192.0.2.12:4000 \
    MUD_BATTLE_HOST3=192.0.2.13:4000
eight=()
for n in 1 2 3 4 5 6 7 8; do eight+=("MUD_BATTLE_HOST$n=192.0.2.1$n:4000"); done
check valid "${eight[@]}"
check valid "MUD_BATTLE_HOST1=[2001:db8::11]:4000"
check refused
check refused MUD_BATTLE_HOST1=
check refused MUD_BATTLE_HOST2=192.0.2.12:4000

exit $failed
