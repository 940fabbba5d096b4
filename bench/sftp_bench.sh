#!/usr/bin/env bash
# SFTP throughput over loopback: the same file uploaded and downloaded through tulfserver and
# through OpenSSH's own sftp server, with OpenSSH's sftp client and with paramiko, under the
# same cipher and MAC on both servers. Each transfer runs BENCH_RUNS times (default 3); the
# table shows the median and the best rate, the ratio of the medians, and the CPU time each
# server spent per GiB moved (median). The time and CPU of a login-only session are taken off.
# Usage: bench/sftp_bench.sh [size in MiB, default 1024]
# Ports: BENCH_PORT (default 42220) for tulfserver's SFTP listener, +1 for sshd, +2 for
# tulfserver's administration site. The build is reused when build/src/tulfserver exists.
# BENCH_CLIENTS (default "openssh paramiko") picks the clients whose rows are run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
size_mb=${1:-1024}
runs=${BENCH_RUNS:-3}
base_port=${BENCH_PORT:-42220}
ours_port=$base_port
peer_port=$((base_port + 1))
admin_port=$((base_port + 2))

. bench/common.sh
bench_install_packages openssh-server openssh-client sshpass bc python3-paramiko
if [[ ! -x build/src/tulfserver ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target tulfserver >/dev/null
fi
for port in "$ours_port" "$peer_port" "$admin_port"; do
  if ss -Hltn | grep -q "127.0.0.1:$port "; then
    echo "port $port is taken; choose another base with BENCH_PORT" >&2
    exit 1
  fi
done

bench_work_dir tulf-bench

# tulfserver with one domain, one SFTP listener and one password user; the administration site
# on a port of the bench's own.
install="$work/tulf"
mkdir -p "$install/Data/_ADMINISTRATOR"
printf '<?xml version="1.0" ?>\n<Administrator Description="Tulm FTP Server Administrator Options">\n<HttpPort>%s</HttpPort>\n<ListenerAddress>127.0.0.1</ListenerAddress>\n</Administrator>\n' \
  "$admin_port" > "$install/Data/_ADMINISTRATOR/settings.xml"
scripts/lay-out-installation.sh "$install" >/dev/null
rm -rf "$install/Data/demo"
mkdir -p "$install/Data/bench/users" "$work/tulf_home"
printf '<?xml version="1.0" ?>\n<DOMAIN_OPTION></DOMAIN_OPTION>\n' > "$install/Data/bench/settings.xml"
printf '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>5</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n' "$ours_port" > "$install/Data/bench/portlistener.xml"
password=$(openssl rand -hex 12)
digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
rights=""
for right in File_Read File_Write File_Append File_Delete Directory_List Directory_Make; do
  rights+="<$right>1</$right>"
done
printf '<?xml version="1.0" ?>\n<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n<USER><UserName>bench</UserName><Password>%s</Password><Folder><Path>%s</Path><Alias></Alias><Home_Dir>1</Home_Dir>%s</Folder></USER>\n</USER_ACCOUNTS>\n' \
  "$digest" "$work/tulf_home" "$rights" > "$install/Data/bench/users/bench.xml"
bench_start_tulf "$install" "$root/build/src/tulfserver"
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
/usr/sbin/sshd -f "$work/sshd/sshd_config" -E "$work/sshd/log"
for _ in $(seq 50); do [[ -s "$work/sshd/sshd.pid" ]] && break; sleep 0.1; done
peer_pid=$(cat "$work/sshd/sshd.pid")
pids+=("$peer_pid")

head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/payload"
clk_tck=$(getconf CLK_TCK)

# CPU seconds of a server so far: its own, and that of its reaped children (sshd's connection
# processes and their sftp-server).
cpu_seconds() {
  awk -v tck="$clk_tck" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / tck }' "/proc/$1/stat"
}
# sshd's per-connection processes end a moment after the client; their time counts once reaped.
settle() {
  for _ in $(seq 100); do
    [[ -z "$(pgrep -P "$1" 2>/dev/null || true)" ]] && return 0
    sleep 0.05
  done
}

openssh_client() {  # server direction cipher mac
  local server=$1 direction=$2 cipher=$3 mac=$4 command
  local common=(-q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -F /dev/null
                -c "$cipher" -o "MACs=$mac")
  if [[ $server == ours ]]; then
    case $direction in
      put) command="put $work/payload /payload" ;;
      get) command="get /payload $work/copy" ;;
      *) command="pwd" ;;
    esac
    # The first value of an option counts: BatchMode=no must come before -b, which sets it.
    printf '%s\n' "$command" | sshpass -p "$password" sftp "${common[@]}" -o BatchMode=no \
      -o PubkeyAuthentication=no -P "$ours_port" -b - bench@127.0.0.1
  else
    case $direction in
      put) command="put $work/payload $work/peer_home/payload" ;;
      get) command="get $work/peer_home/payload $work/copy" ;;
      *) command="pwd" ;;
    esac
    printf '%s\n' "$command" | sftp "${common[@]}" -i "$work/sshd/client_key" -P "$peer_port" \
      -b - "$(id -un)@127.0.0.1"
  fi
}

paramiko_client() {  # server direction cipher mac
  /usr/bin/python3 - "$@" <<PY
import sys, paramiko
server, direction, cipher, mac = sys.argv[1:5]
port = $ours_port if server == "ours" else $peer_port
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
if direction == "put":
    s.put("$work/payload", remote, confirm=False)
elif direction == "get":
    s.get(remote, "$work/copy")
else:
    s.normalize(".")
s.close()
t.close()
PY
}

# One transfer: prints "seconds cpu-seconds".
measure() {  # client server direction cipher mac
  local client=$1 server=$2 pid start end cpu_before cpu_after
  [[ $server == ours ]] && pid=$ours_pid || pid=$peer_pid
  rm -f "$work/copy"
  cpu_before=$(cpu_seconds "$pid")
  start=$(date +%s.%N)
  if ! "${client}_client" "${@:2}" >/dev/null 2>"$work/client.log"; then
    echo "warning: $*: the client failed: $(tail -n 2 "$work/client.log" | tr '\n' ' ')" >&2
  fi
  end=$(date +%s.%N)
  [[ $server == peer ]] && settle "$pid"
  cpu_after=$(cpu_seconds "$pid")
  if [[ $3 == get ]] && ! cmp -s "$work/payload" "$work/copy"; then
    echo "warning: $*: the download differs" >&2
  fi
  echo "$(echo "$end - $start" | bc -l) $(echo "$cpu_after - $cpu_before" | bc -l)"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
minimum() { sort -g | head -n 1; }
# The time and CPU of a session that only logs in (median of the runs) are taken off each
# transfer, so that a slow set-up does not count as throughput.
baseline() {  # client server cipher mac -> "seconds cpu"
  local seconds cpu all_seconds="" all_cpu=""
  for _ in $(seq "$runs"); do
    read -r seconds cpu < <(measure "$1" "$2" pwd "$3" "$4")
    all_seconds+="$seconds"$'\n'
    all_cpu+="$cpu"$'\n'
  done
  echo "$(printf '%s' "$all_seconds" | median) $(printf '%s' "$all_cpu" | median)"
}
net() { echo "$1 - $2" | bc -l | awk '{ print ($1 > 0.001 ? $1 : 0.001) }'; }
rate() { echo "scale=1; $size_mb / $1" | bc -l; }
per_gib() { echo "scale=2; $1 * 1024 / $size_mb" | bc -l; }

printf '%s MiB, %s runs each; rates in MiB/s as median (best); CPU in seconds per GiB (median)\n' \
  "$size_mb" "$runs"
printf '%-9s %-26s %-4s %18s %18s %6s %9s %9s\n' client cipher dir tulfserver OpenSSH ratio \
  "CPU ours" "CPU peer"
configurations=(
  "openssh chacha20-poly1305@openssh.com hmac-sha2-256-etm@openssh.com"
  "openssh aes128-ctr hmac-sha2-256-etm@openssh.com"
  "paramiko aes128-ctr hmac-sha2-256-etm@openssh.com"
)
for configuration in "${configurations[@]}"; do
  read -r client cipher mac <<<"$configuration"
  [[ " ${BENCH_CLIENTS:-openssh paramiko} " == *" $client "* ]] || continue
  declare -A base_seconds=() base_cpu=()
  for server in ours peer; do
    read -r base_seconds[$server] base_cpu[$server] < <(baseline "$client" "$server" "$cipher" "$mac")
  done
  for direction in put get; do
    declare -A times=() cpus=()
    for server in ours peer; do
      times[$server]=""
      cpus[$server]=""
      for _ in $(seq "$runs"); do
        read -r seconds cpu < <(measure "$client" "$server" "$direction" "$cipher" "$mac")
        times[$server]+="$(net "$seconds" "${base_seconds[$server]}")"$'\n'
        cpus[$server]+="$(net "$cpu" "${base_cpu[$server]}")"$'\n'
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
      "$(echo "scale=2; $peer_median / $ours_median" | bc -l)" \
      "$(per_gib "$(printf '%s' "${cpus[ours]}" | median)")" \
      "$(per_gib "$(printf '%s' "${cpus[peer]}" | median)")"
    unset times cpus
  done
  unset base_seconds base_cpu
done
