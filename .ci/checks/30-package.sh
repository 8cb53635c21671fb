#!/usr/bin/env bash
# The Debian package: builds the release laid out as a game, runs every test
# on it (the package's fields and files, lintian, a game played with the
# unpacked binary among them), then leaves the .deb in build/package/.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset package
ls build/package/*.deb
