# shellcheck shell=bash disable=SC2034
# Pieces the bench scripts share. Source it after `set -euo pipefail`, `cd` to the repository
# root and setting root=$(pwd): . bench/common.sh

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
      (cd "$bench_peers" && apt-get download "$@" >&2 2>/dev/null && for deb in *.deb; do dpkg -x "$deb" root; done)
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

# Ports of bench servers (control, passive ranges) come from a range of their own: below the
# kernel's ephemeral range, where outgoing connections would take them, and below the range the
# test suites draw from (20000 up), so a bench and a test run on the same machine never meet.
# BENCH_PORTS=LOW-HIGH moves it where that range is taken on this machine.
bench_port_range=${BENCH_PORTS:-10000-19999}
if [[ ! $bench_port_range =~ ^([0-9]{4,5})-([0-9]{4,5})$ ]] ||
   ((10#${BASH_REMATCH[1]} < 1024 || 10#${BASH_REMATCH[1]} > 10#${BASH_REMATCH[2]} ||
     10#${BASH_REMATCH[2]} > 65535)); then
  echo "BENCH_PORTS must be LOW-HIGH, two ports from 1024 to 65535, not '$bench_port_range'." >&2
  exit 2
fi
bench_port_low=$((10#${BASH_REMATCH[1]}))
bench_port_high=$((10#${BASH_REMATCH[2]}))

# Prints the first of $1 (default 1) consecutive loopback ports of the bench range that are free
# now and were not handed out before in this run (they are noted in $work/.ports).
bench_port() {
  /usr/bin/python3 - "$work/.ports" "${1:-1}" "$bench_port_low" "$bench_port_high" <<'PY'
import socket, sys
notes, count, low, high = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open("/proc/sys/net/ipv4/ip_local_port_range") as setting:
    ephemeral_low, ephemeral_high = (int(value) for value in setting.read().split())
if not (high < ephemeral_low or low > ephemeral_high):
    sys.exit("the bench ports %d-%d overlap the ephemeral range %d-%d" % (low, high, ephemeral_low, ephemeral_high))
try:
    with open(notes) as noted:
        used = {int(line) for line in noted}
except OSError:
    used = set()
def free(port):
    if port in used:
        return False
    with socket.socket() as probe:
        # A port whose earlier connections wait out TIME_WAIT is free to a server, which
        # listens with SO_REUSEADDR as every server here does.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True
# First fit from the bottom: the passive ranges of several servers then still fit side by side.
first = low
while first + count - 1 <= high:
    blocked = next((port for port in range(first, first + count) if not free(port)), None)
    if blocked is None:
        with open(notes, "a") as noted:
            noted.writelines("%d\n" % port for port in range(first, first + count))
        print(first)
        sys.exit(0)
    first = blocked + 1
sys.exit("no %d free consecutive ports in %d-%d" % (count, low, high))
PY
}

# The machine's load, printed before and after each table: a busy machine makes the figures
# between them unfair to whichever server ran during the busy part.
bench_load() { echo "machine load $1: $(uptime)"; }

# BENCH_SERVER_CPUS (a taskset list, e.g. 4,5) runs every server on CPUs of their own, apart
# from the clients (run the bench itself under taskset for theirs). Sharing CPUs, a server and
# its client take turns in whatever order the scheduler picks, and single transfers swing by
# up to 2x from run to run.
bench_server_cpus=()
if [[ -n "${BENCH_SERVER_CPUS:-}" ]]; then
  bench_server_cpus=(taskset -c "$BENCH_SERVER_CPUS")
fi

# Starts a command in the background below bench/subreaper.py, which keeps the command's whole
# process tree below it (orphans included); tree_pid is set to the wrapper's pid and added to
# pids. The working directory is the caller's.
bench_start_reaped() {
  "${bench_server_cpus[@]}" /usr/bin/python3 "${root:?}/bench/subreaper.py" "$@" </dev/null >/dev/null 2>&1 &
  tree_pid=$!
  pids+=("$tree_pid")
}

# Stops a tree started by bench_start_reaped and waits for its end.
bench_stop_reaped() {
  kill "$1" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
}

# The pids of a process and of all its descendants.
bench_tree_pids() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do bench_tree_pids "$child"; done
}

# CPU ticks a process tree has used: every live member's own time and that of the members it
# has reaped (below a subreaper, every ended member is reaped by a live one).
bench_tree_ticks() {
  local member
  for member in $(bench_tree_pids "$1"); do
    sed 's/^.*) //' "/proc/$member/stat" 2>/dev/null || true
  done | awk '{ t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}

# Waits (at most 5 s) until a tree has no more than $2 members: a session's processes end a
# moment after the client, and their time counts once they are reaped.
bench_tree_settle() {
  for _ in $(seq 100); do
    (($(bench_tree_pids "$1" | wc -l) <= $2)) && return 0
    sleep 0.05
  done
}

# Waits until something listens on the loopback port; at most $2 tenths of a second (300).
wait_listening() {
  for _ in $(seq "${2:-300}"); do ss -Hltn | grep -q "127.0.0.1:$1 " && return 0; sleep 0.1; done
  return 1
}

# Starts the daemon (path $2) in the installation folder $1 below the subreaper, waits for its
# pid file; ours_pid is set to the daemon's pid and ours_tree to the tree's root.
bench_start_tulf() {
  rm -f "$1/pid-tulfserver.pid"
  (cd "$1" && exec "${bench_server_cpus[@]}" /usr/bin/python3 "${root:?}/bench/subreaper.py" "$2" \
    </dev/null >/dev/null 2>&1) &
  ours_tree=$!
  pids+=("$ours_tree")
  for _ in $(seq 100); do [[ -s "$1/pid-tulfserver.pid" ]] && break; sleep 0.1; done
  ours_pid=$(cat "$1/pid-tulfserver.pid")
}

# Lays out a tulfserver installation in $1 (scripts from $root) with its administration
# site on port $2 and one domain, "bench", whose settings hold the option elements in $3 besides
# anti-hammering off and the quiet logs.
bench_lay_out_tulf() {
  local install=$1 admin_port=$2 options=${3:-}
  mkdir -p "$install/Data/_ADMINISTRATOR" "$install/Data/bench"
  printf '<?xml version="1.0" ?>\n<Administrator><HttpPort>%s</HttpPort><ListenerAddress>127.0.0.1</ListenerAddress></Administrator>\n' \
    "$admin_port" > "$install/Data/_ADMINISTRATOR/settings.xml"
  mkdir -p "$install/Data/demo"   # keeps the lay-out from creating the demo domain
  "${root:?}/scripts/lay-out-installation.sh" "$install" >/dev/null
  rm -rf "$install/Data/demo"
  bench_quiet_globals "$install"
  printf '<?xml version="1.0" ?>\n<DOMAIN_OPTION><Anti_Hammer_Enable>0</Anti_Hammer_Enable>%s%s</DOMAIN_OPTION>\n' \
    "$options" "$(bench_quiet_logs)" > "$install/Data/bench/settings.xml"
}

# The global options of the installation in $1: no audit database, as the peers keep no
# transfer log.
bench_quiet_globals() {
  printf '<?xml version="1.0" ?>\n<TulmFtpServer><AuditDatabaseEnable>0</AuditDatabaseEnable></TulmFtpServer>\n' \
    > "$1/Data/settings.xml"
}

# Domain options that keep tulfserver's command and reply logs off, as the peers run without
# theirs; session messages (log-ins) stay in every server's usual log.
bench_quiet_logs() {
  local kind where
  for kind in FTP WEB SSH; do
    for where in File Scrn; do
      printf '<%s_Command_Log_%s_Enable>0</%s_Command_Log_%s_Enable>' "$kind" "$where" "$kind" "$where"
      printf '<%s_Response_Log_%s_Enable>0</%s_Response_Log_%s_Enable>' "$kind" "$where" "$kind" "$where"
    done
  done
}
