#!/usr/bin/env bash
# Every test, the process tests of the game included, built with clang++ under
# AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the test.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset asan
