# SPDX-License-Identifier: GPL-2.0-or-later
# Every file under examples/ is valid against docs/profiles.schema.json, and the schema
# refuses the mistakes it is there to catch.
source "$(dirname "$0")/lib.sh"
need python3
python3 -c 'import jsonschema' 2>/dev/null || skip_or_fail "python3-jsonschema is not installed"

python3 - "$QELD_SOURCE_DIR" <<'PY'
import glob, json, os, sys
import jsonschema

source = sys.argv[1]
with open(os.path.join(source, "docs", "profiles.schema.json")) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

failed = False
examples = sorted(glob.glob(os.path.join(source, "examples", "**", "*.json"), recursive=True))
if not examples:
    print("FAIL: no example files"); sys.exit(1)
for path in examples:
    with open(path) as f:
        errors = list(validator.iter_errors(json.load(f)))
    for e in errors:
        print(f"FAIL: {path}: {'/'.join(map(str, e.absolute_path))}: {e.message}")
    failed = failed or bool(errors)

def doc(profile):
    return {"policy": "deny", "profiles": [profile]}

mac = "00:1a:2b:3c:4d:5e"
accepted = [
    ("nulls count as missing", {"policy": None, "profiles": [{"id": mac, "tb": None}]}),
    ("a labelled id and a null day", doc({"id": mac.upper() + " tablet", "tb": [None, [[0, 48]]]})),
    ("an empty document", {}),
    ("a block of a whole week", doc({"id": mac, "tb": [[[0, 336]]]})),
]
refused = [
    ("a block starting at 48", doc({"id": mac, "tb": [[[48, 2]]]})),
    ("a block of no length", doc({"id": mac, "tb": [[[10, 0]]]})),
    ("a block of one value", doc({"id": mac, "tb": [[[10]]]})),
    ("a block of text", doc({"id": mac, "tb": [[["10", 2]]]})),
    ("a negative start", doc({"id": mac, "tb": [[[-1, 2]]]})),
    ("a fraction", doc({"id": mac, "tb": [[[1.5, 2]]]})),
    ("a duration past the week", doc({"id": mac, "tb": [[[0, 337]]]})),
    ("eight day entries", doc({"id": mac, "tb": [[]] * 8})),
    ("a misspelt tb", doc({"id": mac, "TB": [[]]})),
    ("an id without a MAC", doc({"id": "kitchen", "tb": []})),
    ("a profile without id", doc({"tb": []})),
    ("a policy that is not a string", {"policy": True}),
    ("profiles as an object", {"profiles": {}}),
]
for name, value in accepted:
    if not validator.is_valid(value):
        print(f"FAIL: refused {name}"); failed = True
for name, value in refused:
    if validator.is_valid(value):
        print(f"FAIL: accepted {name}"); failed = True
print(f"schema: {len(examples)} example file(s), {len(accepted)} accepted and {len(refused)} refused cases")
sys.exit(1 if failed else 0)
PY
