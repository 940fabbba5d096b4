#!/usr/bin/env bash
# Lays out an installation directory with what the daemon expects to find there.
# Files that already exist are left as they are.
set -euo pipefail
target=${1:?installation directory}
mkdir -p "$target"
cd "$target"
umask 077
mkdir -p lua Data/_ADMINISTRATOR Log session session_admin webclient/images webadmin/images
