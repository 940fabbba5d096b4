#!/usr/bin/env bash
# SFTP throughput over loopback: the same file uploaded and downloaded through tulfserver and
# through OpenSSH's own sftp server, with OpenSSH's sftp client and with paramiko, under the
# same cipher and MAC on both servers. Each transfer runs BENCH_RUNS times (default 3); the
# table shows the median and the best rate, the ratio of the medians, and the CPU time each
# server's whole process tree spent per GiB moved (median; both servers run below
# bench/subreaper.py). Time and CPU are those of the transfer alone: the client marks its start
# and its end within the session (the login and the logout fall outside), and the server tree's
# CPU is read at the marks. The runs of the two servers take turns. Neither server logs SFTP requests (tulfserver's command and reply
# logs are off; sshd logs at its default level).
#
# Runs the daemon of an existing build (build/src/tulfserver, or $TULF_BIN); it never builds.
# Ports are drawn below the ephemeral range.
# Usage: bench/sftp_bench.sh [size in MiB, default 1024; 0 runs only the long round trip]
# BENCH_CLIENTS (default "openssh paramiko") picks the clients whose rows are run.
# A second table moves BENCH_RTT_MB (default 64; 0 leaves the table out) with OpenSSH's client
# and aes128-ctr through bench/delay_relay.py, which holds every byte BENCH_DELAY_MS (default 50)
# milliseconds in each direction: a link with a round trip of twice that, where the SSH windows
# of the two ends, not the CPU, decide the pace. Both servers sit behind relays of their own.
# BENCH_SFTP_BUFFER=N gives OpenSSH's client the request size N (its -B) on both servers. By
# default it reads and writes 32 KiB per request from tulfserver, whose version reply names no
# extensions, but asks sshd for its limits and then moves up to 255 KiB per request.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
size_mb=${1:-1024}
runs=${BENCH_RUNS:-3}
daemon=${TULF_BIN:-$root/build/src/tulfserver}

if [[ ! -x "$daemon" ]]; then
  echo "no daemon at $daemon: build it first (scripts/build.sh)" >&2
  exit 1
fi

. bench/common.sh
bench_install_packages openssh-server openssh-client sshpass python3-paramiko
bench_work_dir tulf-bench
ours_port=$(bench_port)
peer_port=$(bench_port)
admin_port=$(bench_port)

# tulfserver with one domain, one SFTP listener and one password user; the administration site
# on a port of the bench's own.
install="$work/tulf"
mkdir -p "$install/Data/_ADMINISTRATOR"
printf '<?xml version="1.0" ?>\n<Administrator Description="Tulm FTP Server Administrator Options">\n<HttpPort>%s</HttpPort>\n<ListenerAddress>127.0.0.1</ListenerAddress>\n</Administrator>\n' \
  "$admin_port" > "$install/Data/_ADMINISTRATOR/settings.xml"
scripts/lay-out-installation.sh "$install" >/dev/null
rm -rf "$install/Data/demo"
bench_quiet_globals "$install"
mkdir -p "$install/Data/bench/users" "$work/tulf_home"
printf '<?xml version="1.0" ?>\n<DOMAIN_OPTION>%s</DOMAIN_OPTION>\n' "$(bench_quiet_logs)" > "$install/Data/bench/settings.xml"
printf '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>5</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n' "$ours_port" > "$install/Data/bench/portlistener.xml"
password=$(openssl rand -hex 12)
digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
rights=""
for right in File_Read File_Write File_Append File_Delete Directory_List Directory_Make; do
  rights+="<$right>1</$right>"
done
printf '<?xml version="1.0" ?>\n<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n<USER><UserName>bench</UserName><Password>%s</Password><Folder><Path>%s</Path><Alias></Alias><Home_Dir>1</Home_Dir>%s</Folder></USER>\n</USER_ACCOUNTS>\n' \
  "$digest" "$work/tulf_home" "$rights" > "$install/Data/bench/users/bench.xml"
bench_start_tulf "$install" "$daemon"
if [[ -n "${BENCH_KEEP:-}" ]]; then
  echo "tulfserver: sftp://bench:$password@127.0.0.1:$ours_port" >&2
fi
# The domain starts its listener once its host keys exist (generated at the first start).
wait_listening "$ours_port" || true

# OpenSSH's sshd with its own configuration, host key and authorised key, offering only the
# algorithms the bench uses.
mkdir -p "$work/sshd" "$work/peer_home"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/client_key"
cp "$work/sshd/client_key.pub" "$work/sshd/authorized_keys"
chmod 600 "$work/sshd/authorized_keys"
sftp_server=$(find /usr/lib/openssh /usr/libexec -name sftp-server 2>/dev/null | head -n 1)
cat > "$work/sshd/sshd_config" <<CONF
Port $peer_port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_key
PidFile $work/sshd/sshd.pid
AuthorizedKeysFile $work/sshd/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
UsePAM no
Ciphers chacha20-poly1305@openssh.com,aes128-ctr
MACs hmac-sha2-256-etm@openssh.com
Subsystem sftp $sftp_server
CONF
mkdir -p /run/sshd
bench_start_reaped /usr/sbin/sshd -D -f "$work/sshd/sshd_config" -E "$work/sshd/log"
peer_tree=$tree_pid
wait_listening "$peer_port"

rtt_mb=${BENCH_RTT_MB:-64}
delay_ms=${BENCH_DELAY_MS:-50}
if ((rtt_mb > 0)); then
  ours_relay=$(bench_port)
  peer_relay=$(bench_port)
  for relay in "$ours_relay $ours_port" "$peer_relay $peer_port"; do
    read -r listen target <<<"$relay"
    /usr/bin/python3 bench/delay_relay.py "$listen" "$target" "$delay_ms" </dev/null >/dev/null 2>&1 &
    pids+=("$!")
    wait_listening "$listen"
  done
  head -c "$((rtt_mb * 1024 * 1024))" /dev/urandom > "$work/rtt_payload"
fi
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/payload"
# What the transfers of a table move and the ports its clients connect to.
payload="$work/payload"
ours_target=$ours_port
peer_target=$peer_port
clk_tck=$(getconf CLK_TCK)

# The marks a client prints around its transfer, within its session: "C ticks" (the server tree's
# CPU so far) before "T seconds" at the start, and "T seconds" before "C ticks" at the end, so that
# reading the CPU, slower than the clock, falls outside the time measured.
ticks_mark="/usr/bin/python3 $root/bench/proc_tree.py ticks"

openssh_client() {  # server direction cipher mac tree
  local server=$1 direction=$2 cipher=$3 mac=$4 tree=$5 command
  local common=(-q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -F /dev/null
                -c "$cipher" -o "MACs=$mac")
  if [[ -n "${BENCH_SFTP_BUFFER:-}" ]]; then
    common+=(-B "$BENCH_SFTP_BUFFER")
  fi
  if [[ $server == ours ]]; then
    case $direction in
      put) command="put $payload /payload" ;;
      get) command="get /payload $work/copy" ;;
    esac
  else
    case $direction in
      put) command="put $payload $work/peer_home/payload" ;;
      get) command="get $work/peer_home/payload $work/copy" ;;
    esac
  fi
  # sftp runs "!command" in a local shell: the marks come from within the session.
  local batch
  batch=$(printf '!%s\n' "$ticks_mark $tree" 'echo T $(date +%s.%N)')$'\n'"$command"$'\n'
  batch+=$(printf '!%s\n' 'echo T $(date +%s.%N)' "$ticks_mark $tree")
  if [[ $server == ours ]]; then
    # The first value of an option counts: BatchMode=no must come before -b, which sets it.
    printf '%s\n' "$batch" | sshpass -p "$password" sftp "${common[@]}" -o BatchMode=no \
      -o PubkeyAuthentication=no -P "$ours_target" -b - bench@127.0.0.1
  else
    printf '%s\n' "$batch" | sftp "${common[@]}" -i "$work/sshd/client_key" -P "$peer_target" \
      -b - "$(id -un)@127.0.0.1"
  fi
}

paramiko_client() {  # server direction cipher mac tree
  /usr/bin/python3 - "$@" <<PY
import sys, time, paramiko
sys.path.insert(0, "$root/bench")
from proc_tree import tree_ticks
server, direction, cipher, mac, tree = sys.argv[1:6]
port = $ours_target if server == "ours" else $peer_target
t = paramiko.Transport(("127.0.0.1", port))
options = t.get_security_options()
options.ciphers = (cipher,)
options.digests = (mac,)
if server == "ours":
    t.connect(username="bench", password="$password")
    remote = "/payload"
else:
    t.connect(username="$(id -un)",
              pkey=paramiko.Ed25519Key.from_private_key_file("$work/sshd/client_key"))
    remote = "$work/peer_home/payload"
s = paramiko.SFTPClient.from_transport(t)
s.normalize(".")
print("C %d" % tree_ticks(int(tree)))
print("T %.6f" % time.time())
if direction == "put":
    s.put("$payload", remote, confirm=False)
else:
    s.get(remote, "$work/copy")
print("T %.6f" % time.time())
print("C %d" % tree_ticks(int(tree)))
s.close()
t.close()
PY
}

# One transfer: prints "seconds cpu-seconds" of the transfer between the client's marks, or
# nothing when the client failed.
measure() {  # client server direction cipher mac
  local client=$1 server=$2 tree marks
  [[ $server == ours ]] && tree=$ours_tree || tree=$peer_tree
  rm -f "$work/copy"
  if ! marks=$("${client}_client" "${@:2}" "$tree" 2>"$work/client.log"); then
    echo "warning: $*: the client failed: $(tail -n 2 "$work/client.log" | tr '\n' ' ')" >&2
    return
  fi
  if [[ $3 == get ]] && ! cmp -s "$payload" "$work/copy"; then
    echo "warning: $*: the download differs" >&2
  fi
  awk -v hz="$clk_tck" '
    $1 == "T" { t[++nt] = $2 } $1 == "C" { c[++nc] = $2 }
    END { if (nt == 2 && nc == 2) printf "%.6f %.3f\n", t[2] - t[1], (c[2] - c[1]) / hz }' <<<"$marks"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
minimum() { sort -g | head -n 1; }
# Figures for the table.
rate() { awk -v mb="$table_mb" -v s="$1" 'BEGIN { printf "%.1f", mb / s }'; }
per_gib() { awk -v cpu="$1" -v mb="$table_mb" 'BEGIN { printf "%.2f", cpu * 1024 / mb }'; }
ratio() { awk -v peer="$1" -v ours="$2" 'BEGIN { printf "%.2f", peer / ours }'; }

# One table: each configuration ("client cipher mac") uploads and downloads $payload
# ($table_mb MiB) through $ours_target and $peer_target.
table() {
  local configuration client cipher mac direction server seconds cpu label
  local ours_median peer_median ours_best peer_best
  printf '%-9s %-26s %-4s %18s %18s %6s %9s %9s\n' client cipher dir tulfserver OpenSSH ratio \
    "CPU ours" "CPU peer"
  for configuration in "$@"; do
    read -r client cipher mac <<<"$configuration"
    [[ " ${BENCH_CLIENTS:-openssh paramiko} " == *" $client "* ]] || continue
    for direction in put get; do
      declare -A times=([ours]="" [peer]="") cpus=([ours]="" [peer]="")
      for _ in $(seq "$runs"); do
        for server in ours peer; do
          read -r seconds cpu < <(measure "$client" "$server" "$direction" "$cipher" "$mac") ||
            continue
          times[$server]+="$seconds"$'\n'
          cpus[$server]+="$cpu"$'\n'
        done
      done
      ours_median=$(printf '%s' "${times[ours]}" | median)
      peer_median=$(printf '%s' "${times[peer]}" | median)
      ours_best=$(printf '%s' "${times[ours]}" | minimum)
      peer_best=$(printf '%s' "${times[peer]}" | minimum)
      label=$cipher
      [[ $cipher == aes128-ctr ]] && label="aes128-ctr+${mac%%@*}"
      printf '%-9s %-26s %-4s %18s %18s %6s %9s %9s\n' "$client" "${label%%@*}" "$direction" \
        "$(rate "$ours_median") ($(rate "$ours_best"))" "$(rate "$peer_median") ($(rate "$peer_best"))" \
        "$(ratio "$peer_median" "$ours_median")" \
        "$(per_gib "$(printf '%s' "${cpus[ours]}" | median)")" \
        "$(per_gib "$(printf '%s' "${cpus[peer]}" | median)")"
      unset times cpus
    done
  done
}

bench_load before
if ((size_mb > 0)); then
  table_mb=$size_mb
  printf '%s MiB, %s runs each; rates in MiB/s as median (best); CPU in seconds per GiB (median)\n' \
    "$size_mb" "$runs"
  table "openssh chacha20-poly1305@openssh.com hmac-sha2-256-etm@openssh.com" \
    "openssh aes128-ctr hmac-sha2-256-etm@openssh.com" \
    "paramiko aes128-ctr hmac-sha2-256-etm@openssh.com"
fi
if ((rtt_mb > 0)); then
  table_mb=$rtt_mb
  payload="$work/rtt_payload"
  ours_target=$ours_relay
  peer_target=$peer_relay
  printf '\nThrough the delay relay, %s ms round trip: %s MiB, %s runs each\n' \
    "$((2 * delay_ms))" "$rtt_mb" "$runs"
  table "openssh aes128-ctr hmac-sha2-256-etm@openssh.com"
fi
bench_load after
