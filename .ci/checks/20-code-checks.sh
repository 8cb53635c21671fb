#!/usr/bin/env bash
# Code checks over every tracked C++ file: clang-format (no diff from
# .clang-format), clang-tidy (.clang-tidy, with the compile database of a
# build of its own) and cppcheck. Runs all three, then fails if any found
# anything. Run it before a commit: bash .ci/checks/20-code-checks.sh
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

build=build/pkg-checks
failed=()
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '\.(cpp|cc)$')
[ ${#sources[@]} -gt 0 ] || { echo "no tracked C++ sources: is this a git work tree?"; exit 1; }
echo "${#files[@]} tracked C++ files, ${#sources[@]} of them sources"

echo "-- clang-format"
clang-format --dry-run -Werror "${files[@]}" || failed+=(clang-format)

echo "-- compile database ($build)"
mkdir -p "$build"
if ! cmake --preset default -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build/configure.log" 2>&1; then
    cat "$build/configure.log"
    echo "configure failed: no compile database for clang-tidy and cppcheck"
    exit 1
fi
# A source that the default build does not compile (a fuzz entry of a build
# of its own, say) is checked all the same, with the project's include paths.
database=$build/compile_commands.json
listed=()
unlisted=()
for source in "${sources[@]}"; do
    if grep -qF "\"file\": \"$PWD/$source\"" "$database"; then
        listed+=("$source")
    else
        unlisted+=("$source")
    fi
done
fallback_flags=(-std=c++20 -Isrc -Itests)
[ ${#unlisted[@]} -eq 0 ] || echo "not in the compile database, checked with ${fallback_flags[*]}: ${unlisted[*]}"

echo "-- clang-tidy"
tidy_ok=1
# Its diagnostics go to standard output; standard error says what went wrong
# in a run (no compile database, a file it could not process), shown after
# them, less the count of warnings each file generated in all, system headers
# included, which it prints even when it shows none of them.
tidy_errors=$build/clang-tidy.stderr
printf '%s\0' "${listed[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy --quiet -p "$build" 2>"$tidy_errors" || tidy_ok=0
for source in "${unlisted[@]}"; do
    clang-tidy --quiet "$source" -- "${fallback_flags[@]}" 2>>"$tidy_errors" || tidy_ok=0
done
grep -vE '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' "$tidy_errors" || true
[ $tidy_ok -eq 1 ] || failed+=(clang-tidy)

echo "-- cppcheck"
# GoogleTest's parameter structs are read through `info.param` in generic
# lambdas, which cppcheck does not follow: their members are used after all.
cppcheck_flags=(--std=c++20 --library=googletest '--enable=warning,style,performance,portability'
    --inline-suppr --suppress=missingIncludeSystem --suppress='unusedStructMember:tests/*'
    --error-exitcode=1 --quiet -j "$(nproc)" --template='{file}:{line}: {severity} [{id}] {message}')
cppcheck_ok=1
cppcheck "${cppcheck_flags[@]}" --project="$database" -i build || cppcheck_ok=0
if [ ${#unlisted[@]} -gt 0 ]; then
    cppcheck "${cppcheck_flags[@]}" -Isrc -Itests "${unlisted[@]}" || cppcheck_ok=0
fi
[ $cppcheck_ok -eq 1 ] || failed+=(cppcheck)

if [ ${#failed[@]} -gt 0 ]; then
    echo "code checks failed: ${failed[*]}"
    exit 1
fi
echo "code checks passed: clang-format, clang-tidy, cppcheck"
