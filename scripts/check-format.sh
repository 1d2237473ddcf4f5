#!/usr/bin/env bash
# Checks that every tracked C and C++ source keeps the layout of .clang-format;
# prints the places that differ. Fix them with: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format "${mode[@]}"
