# shellcheck shell=bash
# Pieces the bench scripts share. Source it after `set -euo pipefail` and `cd` to the repository
# root: . bench/common.sh

# Where peer servers and tools are unpacked from Debian's packages, shared between runs.
bench_peers=/var/tmp/tulf-bench-peers

# Installs those of the named Debian packages that are missing (with sudo when not root).
bench_install_packages() {
  local need=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      need+=("$package")
  done
  if ((${#need[@]})); then
    local sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
}

# Downloads the named packages and unpacks them below $bench_peers/root unless every file of the
# first argument (paths below root, separated by blanks) is an executable there already.
bench_unpack_peers() {
  local wanted=$1 file
  shift
  for file in $wanted; do
    if [[ ! -x $bench_peers/root/$file ]]; then
      mkdir -p "$bench_peers"
      (cd "$bench_peers" && apt-get download "$@" 2>/dev/null && for deb in *.deb; do dpkg -x "$deb" root; done)
      return
    fi
  done
}

# Makes the work directory $work (named /tmp/<prefix>-XXXXXX) and arms the cleanup at exit, which
# stops the processes in the array pids and removes $work. BENCH_KEEP=1 keeps the servers and
# their logs (in the printed directory) for a look afterwards.
bench_work_dir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
  if [[ -n "${BENCH_KEEP:-}" ]]; then
    trap - EXIT
    echo "work directory: $work" >&2
  fi
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until something listens on the loopback port; at most $2 tenths of a second (300).
wait_listening() {
  for _ in $(seq "${2:-300}"); do ss -Hltn | grep -q "127.0.0.1:$1 " && return 0; sleep 0.1; done
  return 1
}

# Starts the daemon (path $2) in the installation folder $1, waits for its pid file and adds the
# pid to pids; ours_pid is set to it.
bench_start_tulf() {
  (cd "$1" && "$2" </dev/null >/dev/null 2>&1)
  for _ in $(seq 50); do [[ -s "$1/pid-tulfserver.pid" ]] && break; sleep 0.1; done
  ours_pid=$(cat "$1/pid-tulfserver.pid")
  pids+=("$ours_pid")
}
