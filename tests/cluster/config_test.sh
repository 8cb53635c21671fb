#!/usr/bin/env bash
# haproxy -c on the project's HAProxy file: accepted with one host, three,
# all eight that it has room for, and an IPv6 host, each with and without the
# web bridges, with the optional places, rate, idle limit and log target, and
# with the other front of a pair as the tables' peer; refused with no host or
# an empty one, the other front half given or named as this one, a places or
# rate value empty or not a number, an idle limit that is not whole seconds,
# and without its certificate (no variable, an empty one, a missing file, one
# it may not read, one with no key), each refusal saying why. The addresses
# are documentation ones: nothing connects to them. The certificate is made
# here, in a temporary folder, with openssl.
# Usage: config_test.sh HAPROXY_CFG
set -euo pipefail
config=$1
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] ||
    { echo "FAIL: haproxy is missing: run .ci/install-tools" >&2; exit 1; }
command -v openssl >/dev/null || { echo "FAIL: openssl is missing: run .ci/install-tools" >&2; exit 1; }
PATH=$PATH:/usr/sbin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A self-signed certificate and its key, in one PEM as the file wants it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=mud-battle.test -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/front.pem"
chmod 0600 "$work/front.pem"
# The file itself readable by anyone, so that it can be checked as another user.
cp "$config" "$work/mud-battle.cfg"
chmod 0644 "$work/mud-battle.cfg"
chmod 0755 "$work"
cert="MUD_BATTLE_TLS_CERT=$work/front.pem"

failed=0
# check EXPECTED [--says TEXT] [--as-nobody] NAME=VALUE... : haproxy -c with
# exactly those variables set; a refusal must say TEXT.
check() {
    local expected=$1 says='' as=()
    shift
    while [ $# -gt 0 ]; do
        case $1 in
            --says) says=$2; shift 2 ;;
            --as-nobody) as=(setpriv --reuid=65534 --regid=65534 --clear-groups); shift ;;
            *) break ;;
        esac
    done
    local output unset=() name
    for name in MUD_BATTLE_TLS_CERT MUD_BATTLE_HOST{1..8} MUD_BATTLE_WEB{1..8} MUD_BATTLE_IDLE_LIMIT \
        MUD_BATTLE_LOG; do
        unset+=(-u "$name")
    done
    for name in MUD_BATTLE_HOST_PLACES MUD_BATTLE_HOST_RATE MUD_BATTLE_WEB_PLACES MUD_BATTLE_CHECK_INTERVAL \
        MUD_BATTLE_SERVER_STATE MUD_BATTLE_PEER_NAME MUD_BATTLE_PEER_ADDRESS MUD_BATTLE_PEER_REMOTE_NAME \
        MUD_BATTLE_PEER_REMOTE_ADDRESS; do  # the optional ones
        unset+=(-u "$name")
    done
    if output=$(env "${unset[@]}" "$@" "${as[@]}" haproxy -c -f "$work/mud-battle.cfg" 2>&1); then
        actual=valid
    else
        actual=refused
    fi
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: with ${*:-nothing set} the file is $actual, expected $expected:" >&2
        echo "$output" >&2
        failed=1
    elif [ -n "$says" ] && ! grep -qF -- "$says" <<<"$output"; then
        echo "FAIL: with ${*:-nothing set} the refusal does not say '$says':" >&2
        echo "$output" >&2
        failed=1
    fi
}

one=(MUD_BATTLE_HOST1=192.0.2.11:4000)
three=(MUD_BATTLE_HOST1=192.0.2.11:4000 MUD_BATTLE_HOST2=192.0.2.12:4000
    MUD_BATTLE_HOST3=192.0.2.13:4000)
eight=() web_eight=()
for n in 1 2 3 4 5 6 7 8; do
    eight+=("MUD_BATTLE_HOST$n=192.0.2.1$n:4000")
    web_eight+=("MUD_BATTLE_WEB$n=192.0.2.1$n:8080")
done

check valid "$cert" "${one[@]}"
check valid "$cert" "${three[@]}"
check valid "$cert" "${eight[@]}"
check valid "$cert" "MUD_BATTLE_HOST1=[2001:db8::11]:4000"
# The web bridges: one host, and eight.
check valid "$cert" "${one[@]}" MUD_BATTLE_WEB1=192.0.2.11:8080
check valid "$cert" "${eight[@]}" "${web_eight[@]}"
check valid "$cert" "${one[@]}" "MUD_BATTLE_WEB1=[2001:db8::11]:8080"
# The optional ones: the games' idle limit in whole seconds, and where the log goes.
check valid "$cert" "${one[@]}" MUD_BATTLE_IDLE_LIMIT=600
check valid "$cert" "${eight[@]}" "${web_eight[@]}" MUD_BATTLE_IDLE_LIMIT=30 MUD_BATTLE_LOG=stdout
check valid "$cert" "${one[@]}" MUD_BATTLE_LOG=192.0.2.5:514
check valid "$cert" "${one[@]}" MUD_BATTLE_WEB1=192.0.2.11:8080 MUD_BATTLE_LOG=/dev/log
# Every number: whole and above 0, digits only, each refusal with one line
# naming the variable (what HAProxy prints for the test that reads it).
for name in MUD_BATTLE_IDLE_LIMIT MUD_BATTLE_HOST_PLACES MUD_BATTLE_HOST_RATE MUD_BATTLE_WEB_PLACES \
    MUD_BATTLE_CHECK_INTERVAL; do
    check valid "$cert" "${one[@]}" MUD_BATTLE_WEB1=192.0.2.11:8080 "$name=7"
    check refused --says "$name is empty" "$cert" "${one[@]}" "$name="
    for zero in 0 00; do
        check refused --says "$name is 0" "$cert" "${one[@]}" "$name=$zero"
    done
    for value in abc 10m 64x 1.5 -5 ' 5' '5 ' 0x10 1e3; do
        check refused --says "streq($name,is " "$cert" "${one[@]}" "$name=$value"
    done
done
check refused "$cert" "${one[@]}" MUD_BATTLE_LOG=
# The hosts.
check refused --says "set MUD_BATTLE_HOST1" "$cert"
check refused "$cert" MUD_BATTLE_HOST1=
check refused --says "set MUD_BATTLE_HOST1" "$cert" MUD_BATTLE_HOST2=192.0.2.12:4000
check refused "$cert" "${one[@]}" MUD_BATTLE_WEB1=
# Each host's places and new games a second, together.
check valid "$cert" "${three[@]}" MUD_BATTLE_HOST_PLACES=32 MUD_BATTLE_HOST_RATE=10
# The servers' state file, and the peers: this front alone under another
# name and address, or a pair, whose other front comes with its name and
# address, neither empty, under a name of its own.
check valid "$cert" "${one[@]}" MUD_BATTLE_SERVER_STATE=/var/lib/haproxy/other-state
check refused "$cert" "${one[@]}" MUD_BATTLE_SERVER_STATE=
check valid "$cert" "${one[@]}" MUD_BATTLE_PEER_NAME=front-a MUD_BATTLE_PEER_ADDRESS=192.0.2.2:4410
pair=(MUD_BATTLE_PEER_NAME=front-a MUD_BATTLE_PEER_ADDRESS=192.0.2.2:4410)
check valid "$cert" "${three[@]}" "${pair[@]}" MUD_BATTLE_PEER_REMOTE_NAME=front-b \
    MUD_BATTLE_PEER_REMOTE_ADDRESS=192.0.2.3:4410
check valid "$cert" "${one[@]}" MUD_BATTLE_PEER_REMOTE_NAME=front-b MUD_BATTLE_PEER_REMOTE_ADDRESS=192.0.2.3:4410
check valid "$cert" "${one[@]}" "${pair[@]}" MUD_BATTLE_PEER_REMOTE_NAME=front-b \
    "MUD_BATTLE_PEER_REMOTE_ADDRESS=[2001:db8::3]:4410"
check refused --says "MUD_BATTLE_PEER_NAME is empty" "$cert" "${one[@]}" MUD_BATTLE_PEER_NAME=
check refused --says "MUD_BATTLE_PEER_ADDRESS is empty" "$cert" "${one[@]}" MUD_BATTLE_PEER_ADDRESS=
for other in MUD_BATTLE_PEER_REMOTE_NAME=front-b MUD_BATTLE_PEER_REMOTE_ADDRESS=192.0.2.3:4410; do
    check refused --says "set MUD_BATTLE_PEER_REMOTE_NAME and MUD_BATTLE_PEER_REMOTE_ADDRESS together" \
        "$cert" "${one[@]}" "${pair[@]}" "$other"
done
for empty in "MUD_BATTLE_PEER_REMOTE_NAME=" "MUD_BATTLE_PEER_REMOTE_ADDRESS="; do
    check refused --says "MUD_BATTLE_PEER_REMOTE_NAME or MUD_BATTLE_PEER_REMOTE_ADDRESS is empty" \
        "$cert" "${one[@]}" "${pair[@]}" MUD_BATTLE_PEER_REMOTE_NAME=front-b \
        MUD_BATTLE_PEER_REMOTE_ADDRESS=192.0.2.3:4410 "$empty"
done
check refused --says "MUD_BATTLE_PEER_REMOTE_NAME is this front's own name" "$cert" "${one[@]}" "${pair[@]}" \
    MUD_BATTLE_PEER_REMOTE_NAME=front-a MUD_BATTLE_PEER_REMOTE_ADDRESS=192.0.2.3:4410
check refused --says "MUD_BATTLE_PEER_REMOTE_NAME is this front's own name" "$cert" "${one[@]}" \
    MUD_BATTLE_PEER_REMOTE_NAME=mud-battle-front MUD_BATTLE_PEER_REMOTE_ADDRESS=192.0.2.3:4410
# The certificate: each way of getting it wrong is refused with its own line.
check refused --says "set MUD_BATTLE_TLS_CERT to the PEM file" "${one[@]}"
check refused --says "set MUD_BATTLE_TLS_CERT to the PEM file" "${eight[@]}" "${web_eight[@]}"
check refused --says "MUD_BATTLE_TLS_CERT is empty" MUD_BATTLE_TLS_CERT= "${one[@]}"
check refused --says "unable to stat SSL certificate from file '$work/none.pem'" \
    "MUD_BATTLE_TLS_CERT=$work/none.pem" "${one[@]}"
check refused --as-nobody --says "cannot open the file '$work/front.pem'" "$cert" "${one[@]}"
check refused --says "No Private Key found" "MUD_BATTLE_TLS_CERT=$work/cert.pem" "${one[@]}"

exit $failed
