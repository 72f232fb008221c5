#!/bin/bash
# The Debian package built from the build tree (cpack -G DEB), unpacked into
# a fresh root, and the unit's ExecStart command line run from that root
# with the unit's environment (the instance folder and the files pointed
# into the root) until it serves its status port; then the unit's
# ExecReload (SIGHUP) and an end by SIGTERM.
#
# Usage: PackageTest.sh BUILD_DIR. Exit 77 (skipped) without dpkg-deb.
set -u
build=$1
if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "SKIP: dpkg-deb is not installed; the Debian package cannot be built or unpacked"
    exit 77
fi

tmp=$(mktemp -d /tmp/oct-package-XXXXXX)
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$tmp/host.log" ] && { echo "--- octhost output:"; cat "$tmp/host.log"; }
    exit 1
}
# Polls `condition` (a shell command) every 50 ms until it holds or
# `seconds` pass.
waitFor() {
    local seconds=$1 condition=$2
    local deadline=$((SECONDS + seconds))
    while ! eval "$condition"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.05
    done
}

(cd "$build" && cpack -G DEB -B "$tmp/package") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$tmp"/package/octhost_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no octhost_*.deb in $tmp/package"
root=$tmp/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
dpkg-deb -e "$deb" "$tmp/control" || fail "dpkg-deb -e"

for file in usr/bin/octhost usr/lib/octhost/liboctrestclient.so usr/include/octrestclient.h \
            usr/share/man/man1/octhost.1 etc/octhost/octhost.conf etc/default/octhost \
            lib/systemd/system/octhost.service usr/share/doc/octhost/README.md; do
    [ -f "$root/$file" ] || fail "the package has no /$file"
done
grep -q 'adduser --system --group' "$tmp/control/postinst" || fail "postinst does not create the user"
grep -qx '/etc/octhost/octhost.conf' "$tmp/control/conffiles" || fail "the configuration is no conffile"
unit=$root/lib/systemd/system/octhost.service
for setting in 'User=octhost' 'StateDirectory=octhost' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
               'PrivateTmp=yes' 'ProtectHome=yes' 'ExecReload=/bin/kill -HUP $MAINPID'; do
    grep -qxF "$setting" "$unit" || fail "the unit lacks $setting"
done
if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -Tutf8 -ww -z "$root/usr/share/man/man1/octhost.1" 2>&1)
    [ -z "$warnings" ] || fail "the man page: $warnings"
fi

# The unit's environment, then the test's: a free status port, the state
# folder inside the root.
declare -A environment
while IFS= read -r assignment; do
    environment[${assignment%%=*}]=${assignment#*=}
done < <(sed -n 's/^Environment=//p' "$unit")
environment[OCTHOST_STATUS_PORT]=0
environment[OCT_COMMON_APPDATA]=$root/var/lib/octhost
mkdir -p "$root/var/lib/octhost"

# ExecStart word by word: ${NAME} from that environment, absolute paths
# below the root.
read -r -a words <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
[ ${#words[@]} -gt 0 ] || fail "the unit has no ExecStart"
command=()
for word in "${words[@]}"; do
    while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
        name=${BASH_REMATCH[1]}
        word=${word//"\${$name}"/${environment[$name]-}}
    done
    [[ $word == /* ]] && word=$root$word
    command+=("$word")
done
exports=()
for name in "${!environment[@]}"; do
    exports+=("$name=${environment[$name]}")
done

"$root/usr/bin/octhost" check "$root/etc/octhost/octhost.conf" >"$tmp/check.log" 2>&1 ||
    { cat "$tmp/check.log"; fail "octhost check of the packaged configuration"; }

env -i PATH=/usr/bin:/bin HOME="$tmp" ASAN_OPTIONS="${ASAN_OPTIONS-}" UBSAN_OPTIONS="${UBSAN_OPTIONS-}" \
    TSAN_OPTIONS="${TSAN_OPTIONS-}" "${exports[@]}" "${command[@]}" >"$tmp/host.log" 2>&1 &
pid=$!
waitFor 30 'grep -q "status on http://127.0.0.1:" "$tmp/host.log" || ! kill -0 $pid 2>/dev/null' ||
    fail "octhost did not serve its status port in time"
kill -0 "$pid" 2>/dev/null || fail "octhost ended at start"
port=$(sed -n 's|.*status on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$tmp/host.log" | head -n 1)
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to the status port $port"
printf 'GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
answer=$(cat <&3)
exec 3<&-
[[ $answer == "HTTP/1.1 200"* || $answer == "HTTP/1.0 200"* ]] || fail "GET /status answered: ${answer:0:200}"

# ExecReload, with $MAINPID.
reload=$(sed -n 's/^ExecReload=//p' "$unit")
${reload//\$MAINPID/$pid} || fail "ExecReload: $reload"
waitFor 30 'grep -q "the new configuration runs" "$tmp/host.log"' || fail "the reload did not finish"

kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ $rc -eq 0 ] || fail "octhost ended with $rc after SIGTERM"
grep -q "ending through OCTTerminate" "$tmp/host.log" || fail "octhost did not end through OCTTerminate"
echo "OK: $(basename "$deb") unpacked, started from its unit, reloaded and ended"
