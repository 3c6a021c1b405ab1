#!/bin/sh
# docs/fleet.md shows the playbook that the package ships as an example:
# its yaml block and the file are the same text.
#   tests/fleet_doc_test.sh DOCS/FLEET.MD PLAYBOOK.YML
set -eu
awk '/^```yaml$/ {on = 1; next} /^```$/ {on = 0} on' "$1" | diff -u "$2" -
