#!/usr/bin/env bash
# Runs one Windows program in the test prefix (used by CTest for unit tests).
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
exec wine "$@"
