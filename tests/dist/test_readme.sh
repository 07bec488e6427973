# SPDX-License-Identifier: GPL-2.0-or-later
# The README's sample profile files and what it shows of qel-check agree with the program: the
# household sample draws exactly the printed output (findings included), each
# `$ qel-check /etc/qeld/profiles.json ...` line prints what follows it, and the sample at a
# glance draws no finding.
source "$(dirname "$0")/lib.sh"
need python3

qel_check=$QELD_BUILD_DIR/qel-check
[ -x "$qel_check" ] || fail "no qel-check in $QELD_BUILD_DIR"

python3 - "$QELD_SOURCE_DIR/README.md" "$qel_check" "$DIST_TMP" <<'PY'
import os, re, subprocess, sys

readme, qel_check, tmp = sys.argv[1:]
text = open(readme).read()
blocks = re.findall(r"^```(\w*)\n(.*?)^```", text, re.S | re.M)
failed = False

def fail(msg):
    global failed
    print("FAIL: " + msg)
    failed = True

def run(path, args):
    out = subprocess.run([qel_check, path] + args, capture_output=True, text=True,
                         env=dict(os.environ, TZ="UTC"))
    return out.returncode, (out.stdout + out.stderr).replace(path, "/etc/qeld/profiles.json")

jsons = [body for lang, body in blocks if lang == "json"]
if len(jsons) < 2:
    fail("the README has fewer than two JSON samples"); sys.exit(1)
glance, household = jsons[0], jsons[1]

path = os.path.join(tmp, "glance.json")
open(path, "w").write(glance)
status, out = run(path, [])
if status != 0 or re.search(r"^\S+: (error|warning):", out, re.M):
    fail("the sample at a glance draws findings (status %d):\n%s" % (status, out))

path = os.path.join(tmp, "profiles.json")
open(path, "w").write(household)
shown = 0
for lang, body in blocks:
    # A shown session: "$ qel-check /etc/qeld/profiles.json ARGS" and the lines it printed.
    for m in re.finditer(r"^\$ qel-check /etc/qeld/profiles\.json(.*)\n((?:(?!\$ ).*\n)*)", body, re.M):
        args = re.findall(r"'[^']*'|\S+", m.group(1))
        args = [a.strip("'") for a in args]
        status, out = run(path, args)
        shown += 1
        if out != m.group(2):
            fail("qel-check /etc/qeld/profiles.json%s prints otherwise than the README shows:\n"
                 "--- README\n%s--- qel-check (status %d)\n%s" % (m.group(1), m.group(2), status, out))
if shown < 3:
    fail("found %d sessions of qel-check on the sample, expected at least 3" % shown)
print("readme: %d qel-check sessions on the sample checked" % shown)
sys.exit(1 if failed else 0)
PY
