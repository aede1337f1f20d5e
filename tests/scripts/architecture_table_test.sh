#!/usr/bin/env bash
# ARCHITECTURE.md carries the include check's own table, as `check-includes --table` prints it:
# the docs and the check cannot drift apart. Takes the source folder.
set -uo pipefail
cd "$1" || exit 2
documented=$(sed -n '/^<!-- arrows: /,/^<!-- end of arrows -->/p' ARCHITECTURE.md | grep '^|')
if [ "$documented" = "$(scripts/check-includes --table)" ]; then
  echo "architecture table: ARCHITECTURE.md holds the check's table"
  exit 0
fi
echo "ARCHITECTURE.md's table of arrows differs from scripts/check-includes --table:" >&2
diff <(echo "$documented") <(scripts/check-includes --table) >&2
exit 1
