#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages of the whole project that are missing.
# With --no-test-peers it leaves out the clients and servers only the tests run.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake ninja-build ccache lld pkg-config git
  # libraries
  libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-regex-dev
  libboost-date-time-dev libboost-dev
  libssl-dev libssh-dev liblua5.1-0-dev libsqlite3-dev libmariadb-dev unixodbc-dev
  libldap2-dev libtinyxml-dev zlib1g-dev libminizip-dev libzip-dev libgd-dev
  libgtest-dev libgmock-dev
  # what the layout and the printed stop command run (bash, coreutils, findutils and util-linux
  # come with every Debian system)
  openssl procps
)
test_peers=(
  curl lftp python3 python3-pytest python3-paramiko sshpass openssh-client openssh-server rclone
  sqlite3 libxml2-utils python3-aiosmtpd slapd ldap-utils
  mariadb-server odbc-mariadb libsqliteodbc unixodbc chromium chromium-driver python3-selenium cksfv lame unzip
  strace nftables
)

if [[ "${1:-}" != --no-test-peers ]]; then
  packages+=("${test_peers[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q || true
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
