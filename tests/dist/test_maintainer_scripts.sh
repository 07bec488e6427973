# SPDX-License-Identifier: GPL-2.0-or-later
# The package's maintainer scripts, run as dpkg runs them, with stand-ins for systemctl and
# deb-systemd-invoke that record their calls: what each script asks of systemd, with systemd
# running (/run/systemd/system) and without it. Installing never enables or starts the service,
# and a failing systemctl never fails the package's installation or removal.
source "$(dirname "$0")/lib.sh"
need unshare

[ "$(id -u)" -eq 0 ] || skip_or_fail "needs root for a private /run"
unshare --mount true 2>/dev/null || skip_or_fail "cannot make a mount namespace"

bin=$DIST_TMP/bin
mkdir "$bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit "${STAND_IN_STATUS:-0}"\n' "$tool" >"$bin/$tool"
  chmod 755 "$bin/$tool"
done

# script, its arguments, systemd running (yes/no), the stand-ins' status, the calls expected.
cases="postinst|configure|yes|0|systemctl --system daemon-reload
postinst|configure 0.0.9|yes|0|systemctl --system daemon-reload;deb-systemd-invoke try-restart qeld.service
postinst|abort-upgrade 0.1.0|yes|0|systemctl --system daemon-reload
postinst|configure 0.0.9|no|0|
postinst|configure 0.0.9|yes|1|systemctl --system daemon-reload;deb-systemd-invoke try-restart qeld.service
prerm|remove|yes|0|deb-systemd-invoke stop qeld.service
prerm|upgrade 0.2.0|yes|0|
prerm|remove|no|0|
prerm|remove|yes|1|deb-systemd-invoke stop qeld.service
postrm|remove|yes|0|systemctl --system daemon-reload
postrm|purge|yes|0|systemctl --system daemon-reload
postrm|upgrade 0.2.0|yes|0|"

SCRIPTS=$QELD_SOURCE_DIR/dist/deb CALLS=$DIST_TMP/calls BIN=$bin CASES=$cases \
  timeout 30 unshare --mount bash -c '
  set -u
  mount -t tmpfs tmpfs /run
  failed=0
  while IFS="|" read -r script args running status expected; do
    if [ "$running" = yes ]; then mkdir -p /run/systemd/system; else rm -rf /run/systemd; fi
    : >"$CALLS"
    rc=0
    # dpkg gives the arguments as separate words.
    STAND_IN_STATUS=$status PATH=$BIN:$PATH "$SCRIPTS/$script" $args >/dev/null 2>&1 || rc=$?
    calls=$(paste -sd ";" "$CALLS")
    if [ "$rc" -ne 0 ] || [ "$calls" != "$expected" ]; then
      echo "$script $args (systemd $running, systemctl status $status): status $rc, calls [$calls], expected [$expected]"
      failed=1
    fi
  done <<<"$CASES"
  exit "$failed"
' || fail "maintainer scripts"
echo "maintainer scripts: $(wc -l <<<"$cases") cases"
