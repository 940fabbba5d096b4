#!/usr/bin/env bash
# SFTP throughput over loopback: the same file uploaded and downloaded with OpenSSH's sftp
# client through tulfserver and through OpenSSH's own sftp server, side by side.
# Usage: bench/sftp_bench.sh [size in MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
size_mb=${1:-1024}

need=()
for p in openssh-server openssh-client sshpass bc; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
fi
scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/tulf-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n "${BENCH_KEEP:-}" ]] && trap - EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# tulfserver with one domain, one SFTP listener and one password user.
ours_port=$(free_port)
install="$work/tulf"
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
(cd "$install" && "$root/build/src/tulfserver" </dev/null >/dev/null 2>&1)
for _ in $(seq 50); do [[ -s "$install/pid-tulfserver.pid" ]] && break; sleep 0.1; done
pids+=("$(cat "$install/pid-tulfserver.pid")")
# The domain starts its listener once its host keys exist (generated at the first start).
for _ in $(seq 300); do ss -Hltn | grep -q "127.0.0.1:$ours_port " && break; sleep 0.1; done

# OpenSSH's sshd with its own configuration, host key and authorised key.
peer_port=$(free_port)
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
Subsystem sftp $sftp_server
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -f "$work/sshd/sshd_config" -E "$work/sshd/log"
for _ in $(seq 50); do [[ -s "$work/sshd/sshd.pid" ]] && break; sleep 0.1; done
pids+=("$(cat "$work/sshd/sshd.pid")")

head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/payload"
common=(-q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -c aes128-ctr)

timed() {  # prints seconds taken by the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

ours() {
  printf '%s\n' "$1" | sshpass -p "$password" sftp ${BENCH_DEBUG:+-v} "${common[@]}" -o BatchMode=no -P "$ours_port" -b - bench@127.0.0.1
}
peer() {
  printf '%s\n' "$1" | sftp "${common[@]}" -i "$work/sshd/client_key" -P "$peer_port" -b - "$(id -un)@127.0.0.1"
}

[[ -n "${BENCH_DEBUG:-}" ]] && { ours "pwd"; exit 0; }
ours_up=$(timed ours "put $work/payload /payload")
ours_down=$(timed ours "get /payload $work/ours.copy")
peer_up=$(timed peer "put $work/payload $work/peer_home/payload")
peer_down=$(timed peer "get $work/peer_home/payload $work/peer.copy")
cmp -s "$work/payload" "$work/ours.copy" || echo "warning: tulfserver download differs"
cmp -s "$work/payload" "$work/peer.copy" || echo "warning: OpenSSH download differs"

rate() { echo "scale=1; $size_mb / $1" | bc -l; }
printf '%-10s %14s %14s %8s\n' "SFTP" "tulfserver" "OpenSSH" "ratio"
printf '%-10s %10s MiB/s %10s MiB/s %8s\n' "upload" "$(rate "$ours_up")" "$(rate "$peer_up")" \
  "$(echo "scale=2; $peer_up / $ours_up" | bc -l)"
printf '%-10s %10s MiB/s %10s MiB/s %8s\n' "download" "$(rate "$ours_down")" "$(rate "$peer_down")" \
  "$(echo "scale=2; $peer_down / $ours_down" | bc -l)"
