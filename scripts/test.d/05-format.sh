#!/usr/bin/env bash
# Stage: every C and C++ file the repository tracks is as clang-format-14
# writes it under .clang-format, so that a change shows what it changes and
# not the style of the editor it was made in. One version is pinned: another
# clang-format writes some constructs differently. The hand-aligned tables
# of include/kwelsp.h sit in a "clang-format off" block.
# Mend a drift with: git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format-14 -i
set -uo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"

if ! command -v clang-format-14 >/dev/null; then
  echo "format: FAILED: clang-format-14 is missing (scripts/install-deps test installs it)"
  exit 1
fi
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "format: skipped: not a git checkout, so there is no list of the files it tracks"
  exit 0
fi

mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
drift="$(clang-format-14 --dry-run "${files[@]}" 2>&1 | grep 'warning: code should be clang-formatted' |
         cut -d: -f1 | sort | uniq -c)"
if [ -n "$drift" ]; then
  echo "format: FAILED: lines off the project's style (count, file):"
  echo "$drift"
  echo "format: mend with: clang-format-14 -i FILE..."
  exit 1
fi
echo "format: OK: ${#files[@]} files as clang-format-14 writes them"
