#!/usr/bin/env bash
# Lints the project's scripts with Debian's tools: shellcheck over every shell
# script (a *.sh file, or one whose first line runs bash or sh: bench/run,
# .ci/run, debian/tests/* ...), flake8 over every Python file, each with the
# settings at the top of the tree (.shellcheckrc, .flake8). Any finding fails.
# The files are git's: tracked ones and new ones it does not ignore.
# Usage: lint.sh SOURCE_DIR shell|python
set -euo pipefail
source_dir=$1 kind=$2
cd "$source_dir"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || fail "$source_dir is not a git work tree"

files=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue  # deleted, not yet committed
    case $kind in
    shell)
        if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!(/usr)?/bin/(env +)?(ba)?sh\b'; then
            files+=("$file")
        fi
        ;;
    python)
        [[ $file != *.py ]] || files+=("$file")
        ;;
    *)
        fail "lint.sh: unknown kind $kind"
        ;;
    esac
done < <(git ls-files -z --cached --others --exclude-standard)
[ ${#files[@]} -gt 0 ] || fail "no $kind files found"

case $kind in
shell)
    command -v shellcheck >/dev/null || fail "shellcheck is missing: run .ci/install-tools"
    echo "$(shellcheck --version | sed -n 's/^version: //p'): ${#files[@]} scripts"
    shellcheck --external-sources "${files[@]}"
    ;;
python)
    command -v flake8 >/dev/null || fail "flake8 is missing: run .ci/install-tools"
    echo "flake8 $(flake8 --version | awk 'NR == 1 { print $1 }'): ${#files[@]} files"
    flake8 "${files[@]}"
    ;;
esac
echo "no finding"
