#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The refusal that says when access returns, on a Tuesday at 10:15: with -n a device whose
# profile has no block now is told, in its 503 page, the day and time its next block begins (a
# block later in the week; tomorrow; today later on), and a device without a profile gets the
# page it always had; without -n every refusal is the exact bytes of before.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF2'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:ab:00:00:00:0a kid", "tb": [[], [], [], [], [[32, 4]], [], []] },
    { "id": "02:ab:00:00:00:0b", "tb": [[], [], [[14, 4]], [[15, 2]], [], [], []] },
    { "id": "02:ab:00:00:00:0c", "tb": [[], [], [[44, 2]], [], [], [], []] },
    { "id": "02:ab:00:00:00:0e", "tb": [[], [], [], [], [], [], []] }
  ]
}
EOF2
net_add_client kid 02:ab:00:00:00:0a 10      # Thursdays 16:00 to 18:00
net_add_client early 02:ab:00:00:00:0b 11    # Tuesday 07:00 to 09:00, Wednesday 07:30 to 08:30
net_add_client late 02:ab:00:00:00:0c 12     # Tuesday 22:00 to 23:00
net_add_client stranger 02:ab:00:00:00:0d 13 # no profile
net_add_client never 02:ab:00:00:00:0e 14    # no block in the week

header='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n'
not_now='You do not have internet access at this time.'
no_access='You do not have internet access for this network.'
request='GET /homework HTTP/1.1\r\nHost: example.test\r\n\r\n'

# -- with -n: the page names the next block --
qeld_start_fg --at "2026-12-15 10:15:00" -n -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
rules_before=$(fw_save)
while IFS='|' read -r client body; do
  raw_exchange "$client" "$request"
  expect_answer "$header$body\r\n" "-n, $client: [$body]"
done <<EOF2
kid|$not_now Access resumes Thursday at 16:00.
early|$not_now Access resumes tomorrow at 07:30.
late|$not_now Access resumes today at 22:00.
never|$not_now
stranger|$no_access
EOF2
expect_eq "$(fw_save)" "$rules_before" "-n: no refusal changed a rule"
qeld_kill9

# -- without -n: the exact bytes of every refusal as before --
qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
for client in kid early late never; do
  raw_exchange "$client" "$request"
  expect_answer "$header$not_now\r\n" "without -n, $client: the page as before"
done
raw_exchange stranger "$request"
expect_answer "$header$no_access\r\n" "without -n, no profile: the page as before"
qeld_kill9
