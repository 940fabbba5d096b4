#!/usr/bin/env bash
# Load on loopback: IDLE logged-in FTP sessions held while ACTIVE more log in, LIST and RETR a
# 1 MiB file, and SFTP sessions each upload, read back and download 1 MiB; then every idle
# session must still answer. Client source addresses are spread over 127.0.0.0/8, so no
# per-address cap decides the outcome. Figures per server: errors (must be 0), times, and the
# memory per idle session (PSS of the server's whole process tree: every server runs below
# bench/subreaper.py). tulfserver runs side by side with vsftpd and pyftpdlib for FTP and
# OpenSSH's sshd for SFTP, one server after the other, each started fresh. No server logs
# commands or replies (tulfserver's command and reply logs are off, vsftpd has no transfer log,
# pyftpdlib's logging is off, sshd logs at its default level, which holds no commands).
#
# Runs the daemon of an existing build (build/src/tulfserver, or $TULF_BIN); it never builds.
# Usage: bench/load_test.sh [idle, default 10000] [active, default 1000] [sftp, default 200]
# BENCH_SERVERS (default "tulf vsftpd pyftpdlib") picks the servers that run; sshd runs the
# SFTP part beside vsftpd and is started only then. Ports lie below the ephemeral range. The descriptor limit is raised to the hard limit for clients and servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
idle=${1:-10000}
active=${2:-1000}
sftp=${3:-200}
daemon=${TULF_BIN:-$root/build/src/tulfserver}
probe=(/usr/bin/python3 "$root/bench/load_probe.py")
read -r -a servers <<<"${BENCH_SERVERS:-tulf vsftpd pyftpdlib}"

if [[ ! -x "$daemon" ]]; then
  echo "no daemon at $daemon: build it first (scripts/build.sh)" >&2
  exit 1
fi
ulimit -n "$(ulimit -Hn)"
if ((idle + active > $(ulimit -n) - 200)); then
  echo "the descriptor limit $(ulimit -n) is too low for $((idle + active)) sessions" >&2
  exit 1
fi

. bench/common.sh
bench_install_packages python3-paramiko openssh-server openssl
if [[ " ${servers[*]} " == *" pyftpdlib "* ]]; then
  bench_install_packages python3-pyftpdlib
fi
if [[ " ${servers[*]} " == *" vsftpd "* ]]; then
  bench_unpack_peers usr/sbin/vsftpd vsftpd
fi
peers=$bench_peers
bench_work_dir tulf-load
selected() { [[ " ${servers[*]} " == *" $1 "* ]]; }
passive_base() { bench_port 2000; }

home=$work/home
mkdir -p "$home"
head -c $((1024 * 1024)) /dev/urandom > "$home/shared.bin"
digest=$(sha256sum "$home/shared.bin" | cut -d' ' -f1)
chmod -R a+rwX "$home"
chmod 777 "$home"

# tulfserver: one domain with an FTP listener and an SFTP listener, no anti-hammer, one user who
# may read, list and write in the shared folder.
password=$(openssl rand -hex 12)
start_tulf() {
  install="$work/tulf"
  ours_ftp=$(bench_port)
  ours_sftp=$(bench_port)
  admin_port=$(bench_port)
  ours_passive=$(passive_base)
  bench_lay_out_tulf "$install" "$admin_port" \
    "<Min_Passive_Port>$ours_passive</Min_Passive_Port><Max_Passive_Port>$((ours_passive + 1999))</Max_Passive_Port>"
  mkdir -p "$install/Data/bench/users"
  printf '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List><Port_Listener_List><Type>5</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n' \
    "$ours_ftp" "$ours_sftp" > "$install/Data/bench/portlistener.xml"
  password_digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
  rights=""
  for right in File_Read File_Write File_Append File_Delete Directory_List; do
    rights+="<$right>1</$right>"
  done
  printf '<?xml version="1.0" ?>\n<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n<USER><UserName>bench</UserName><Password>%s</Password><Folder><Path>%s</Path><Alias></Alias><Home_Dir>1</Home_Dir>%s</Folder></USER>\n</USER_ACCOUNTS>\n' \
    "$password_digest" "$home" "$rights" > "$install/Data/bench/users/bench.xml"
  bench_start_tulf "$install" "$daemon"
  wait_listening "$ours_ftp" 600
  wait_listening "$ours_sftp" 600
}

# OpenSSH's sshd serves the SFTP part beside the FTP peers. It cannot check a password without
# PAM and a system account, so its sessions log in with a key; the transfers and checks are the
# same.
ssh_dir=$work/sshd
start_sshd() {
  mkdir -p "$ssh_dir"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key"
  cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
  chmod 600 "$ssh_dir/authorized_keys"
  peer_sftp=$(bench_port)
  sftp_server=$(find /usr/lib/openssh /usr/libexec -name sftp-server 2>/dev/null | head -n 1)
  cat > "$ssh_dir/sshd_config" <<CONF
Port $peer_sftp
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
UsePAM no
MaxStartups 16:30:400
MaxSessions 10
Subsystem sftp $sftp_server -d $home
ForceCommand internal-sftp -d $home
CONF
  mkdir -p /run/sshd
  bench_start_reaped /usr/sbin/sshd -D -f "$ssh_dir/sshd_config" -E "$ssh_dir/log"
  wait_listening "$peer_sftp" 600
}
if selected tulf; then start_tulf; fi
if selected vsftpd; then start_sshd; fi

start_vsftpd() {
  local port=$1 passive=$2
  # vsftpd refuses a writable root: it serves a read-only copy of the shared folder.
  mkdir -p /var/run/vsftpd/empty "$work/vsftpd/home"
  ln "$home/shared.bin" "$work/vsftpd/home/shared.bin"
  chmod 755 "$work/vsftpd/home"
  cat > "$work/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/vsftpd/home
ftp_username=daemon
local_enable=NO
pasv_enable=YES
pasv_min_port=$passive
pasv_max_port=$((passive + 1999))
max_clients=0
max_per_ip=0
idle_session_timeout=3600
data_connection_timeout=600
seccomp_sandbox=NO
xferlog_enable=NO
CONF
  bench_start_reaped "$peers/root/usr/sbin/vsftpd" "$work/vsftpd/vsftpd.conf"
}

start_pyftpdlib() {
  local port=$1 passive=$2
  cat > "$work/pyftpdlib.py" <<'PY'
import logging, resource, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, passive, home, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
authorizer = DummyAuthorizer()
authorizer.add_user("bench", password, home, perm="elr")
FTPHandler.authorizer = authorizer
FTPHandler.passive_ports = range(passive, passive + 2000)
FTPHandler.timeout = 3600
server = FTPServer(("127.0.0.1", port), FTPHandler)
server.max_cons = 0
server.max_cons_per_ip = 0
logging.disable(logging.CRITICAL)
server.serve_forever()
PY
  bench_start_reaped /usr/bin/python3 "$work/pyftpdlib.py" "$port" "$passive" "$home" "$password"
}

bench_load before
for server in "${servers[@]}"; do
  case $server in
    tulf)
      port=$ours_ftp pid=$ours_tree user=bench pass=$password sftp_port=$ours_sftp ;;
    vsftpd)
      port=$(bench_port)
      start_vsftpd "$port" "$(passive_base)"
      pid=$tree_pid
      user=anonymous pass=x sftp_port=$peer_sftp ;;
    pyftpdlib)
      port=$(bench_port)
      start_pyftpdlib "$port" "$(passive_base)"
      pid=$tree_pid
      user=bench pass=$password sftp_port=0 ;;
    *) echo "unknown server $server" >&2; exit 1 ;;
  esac
  wait_listening "$port" 600
  sessions=$sftp
  [[ $sftp_port == 0 ]] && sessions=0
  echo "== $server: $idle idle, $active active FTP, $sessions SFTP" >&2
  sftp_user=$user sftp_pass=$pass
  if [[ $server != tulf ]]; then
    sftp_user=$(id -un) sftp_pass="key:$ssh_dir/client_key"
  fi
  figures=$(LOAD_SFTP_USER=$sftp_user LOAD_SFTP_PASSWORD=$sftp_pass \
    "${probe[@]}" 127.0.0.1 "$port" "$sftp_port" "$user" "$pass" "$pid" shared.bin "$digest" \
    "$idle" "$active" "$sessions") || true
  echo "$server: $figures"
  bench_stop_reaped "$pid"
done
bench_load after
