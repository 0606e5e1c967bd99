#!/usr/bin/env bash
# Checks that every tracked C++ source and header (git ls-files) is formatted as .clang-format
# says, with the clang-format that scripts/setup-tests.sh installs. Prints the files that differ
# and exits 1; with --fix it rewrites those files in place instead.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
case "${1:-}" in
  "") ;;
  --fix) fix=true ;;
  -h | --help)
    sed -n '2,5s/^# //p' "$0"
    exit 0
    ;;
  *)
    echo "check-format: unknown argument '$1'; usage: scripts/check-format.sh [--fix]" >&2
    exit 2
    ;;
esac

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing; install it with scripts/setup-tests.sh (as root)" >&2
  exit 1
fi
# A broken .clang-format would otherwise show as every file differing.
if ! clang-format --dump-config >/dev/null; then
  echo "check-format: clang-format cannot read .clang-format" >&2
  exit 1
fi

# Tracked files only, and only those present (another change may have removed one). Outside a
# git checkout (an unpacked archive), the project's own source folders.
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h'
  else
    find src tests tools benchmarks fuzz packaging -type f \( -name '*.cpp' -o -name '*.h' \) \
      -print0 2>/dev/null
  fi
}
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(list_sources)

differ=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" sh -c \
    'for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh |
  sort)

if [ -z "$differ" ]; then
  echo "check-format: all ${#files[@]} C++ files match .clang-format"
  exit 0
fi
count=$(wc -l <<<"$differ")
if $fix; then
  tr '\n' '\0' <<<"$differ" | xargs -0 clang-format -i
  echo "check-format: reformatted $count of ${#files[@]} C++ files:"
  sed 's/^/  /' <<<"$differ"
  exit 0
fi
echo "check-format: $count of ${#files[@]} C++ files differ from .clang-format:"
sed 's/^/  /' <<<"$differ"
echo "Fix them with: scripts/check-format.sh --fix   (see one file's changes: clang-format FILE | diff FILE -)"
exit 1
