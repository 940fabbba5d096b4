#!/usr/bin/env bash
# Lays out an installation directory with what the daemon expects to find there.
# Files that already exist are left as they are, except the shipped site files (below).
#
# The first layout of a directory gives the demo domain's listeners and the administration site
# the ports of TULF_FTP_PORT (2121), TULF_FTPS_PORT (9990), TULF_HTTP_PORT (8080),
# TULF_SFTP_PORT (2222) and TULF_ADMIN_PORT (5466); later layouts keep the ports in the files.
#
# A new directory is laid out beside its place and moved there once complete, so that a failed
# layout leaves nothing behind; in an existing one each file is written whole or not at all.
set -euo pipefail
target=${1:?installation directory}
scripts_dir=$(cd "$(dirname "$0")" && pwd)
site_source="$(dirname "$scripts_dir")/site"
# shellcheck source=scripts/installation-common.sh
source "$scripts_dir/installation-common.sh"

missing=()
for command in openssl sha256sum flock find sort install mktemp; do
  command -v "$command" >/dev/null || missing+=("$command")
done
if ((${#missing[@]})); then
  echo "lay-out-installation.sh: cannot lay out $target: ${missing[*]} not installed" \
       "(scripts/install-deps.sh --no-test-peers installs them); nothing was made." >&2
  exit 1
fi

port_setting() {
  local name=$1 default=$2 value
  value=${!name:-$default}
  if [[ ! $value =~ ^[0-9]{1,5}$ ]] || ((10#$value < 1 || 10#$value > 65535)); then
    echo "lay-out-installation.sh: $name must be a port number from 1 to 65535, not '$value'." >&2
    exit 2
  fi
  echo $((10#$value))
}
ftp_port=$(port_setting TULF_FTP_PORT 2121)
ftps_port=$(port_setting TULF_FTPS_PORT 9990)
http_port=$(port_setting TULF_HTTP_PORT 8080)
sftp_port=$(port_setting TULF_SFTP_PORT 2222)
admin_port=$(port_setting TULF_ADMIN_PORT 5466)

# The installation directory itself gets the caller's usual mode; what is inside is private.
directory_mode=$(printf '%o' $((0777 & ~$(umask))))
umask 077
place=$(realpath -m "$target")
work=
# What the layout made, said once it is in place: passwords are shown only once.
said=()
# Files and folders being written, taken back when the layout stops before its end.
scratch=()
finish() {
  local status=$?
  if ((status == 0)); then
    return
  fi
  if ((${#scratch[@]})); then
    rm -rf "${scratch[@]}"
  fi
  if [[ -n $work ]]; then
    rm -rf "$work"
    rm -f "$making_lock"
    echo "lay-out-installation.sh: the layout failed; nothing was made in $place." >&2
  else
    if ((${#said[@]})); then
      printf '%s\n' "${said[@]}"
    fi
    echo "lay-out-installation.sh: the layout of $place stopped before its end; each file it" \
         "wrote is whole, and what it had begun was taken back. Run it again once the cause" \
         "is mended." >&2
  fi
}
trap finish EXIT
# Ctrl-C, a kill or a closed terminal end the layout through finish as a failure.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Layouts of one place take turns, and layouts of other places never wait on each other: a layout
# holds a lock on the folder of its place for as long as it works in it. A new place is made in a
# folder beside it, locked from its making and moved into place with its lock (an flock belongs to
# the folder, not to its name). Layouts that find no place take turns at making it through a lock
# file beside it, which the one that holds it removes when it ends. A turn is awaited for as long
# as the layout before runs: a layout ends, and one that was killed holds nothing.
said_waiting=
await_turn() {
  if ! flock -n "$1"; then
    if [[ -z $said_waiting ]]; then
      echo "lay-out-installation.sh: another layout of $place is running; this one waits for" \
           "its end." >&2
      said_waiting=1
    fi
    flock "$1"
  fi
}
parent=$(dirname "$place")
making_lock="$parent/.$(basename "$place").layout-lock"
making=
mkdir -p "$parent"
while :; do
  if [[ -e $place && ! -d $place ]]; then
    echo "lay-out-installation.sh: $place is not a folder; nothing was made." >&2
    trap - EXIT
    exit 1
  fi
  if [[ -d $place ]]; then
    exec {place_lock}<"$place"
    await_turn "$place_lock"
    break
  fi
  exec {making}>>"$making_lock"
  await_turn "$making"
  # A lock file its last holder removed meanwhile is no one's lock any more.
  if [[ /proc/self/fd/$making -ef $making_lock && ! -e $place ]]; then
    break
  fi
  exec {making}>&-
  making=
done
# A folder beside the place that no layout holds was left by one that was killed before it could
# take it back.
for left in "$parent/.$(basename "$place").layout."??????; do
  if [[ -d $left ]] && flock -n "$left" true; then
    rm -rf "$left"
    said+=("removed $left, left by a layout that was interrupted")
  fi
done
if [[ -n $making ]]; then
  work=$(mktemp -d "$parent/.$(basename "$place").layout.XXXXXX")
  exec {place_lock}<"$work"
  flock -n "$place_lock"
fi
cd "${work:-$place}"
# Left by a layout of this folder that was killed.
for left in Data/.demo.?????? .site-manifest.??????; do
  if [[ -e $left ]]; then
    rm -rf "$left"
  fi
done
find Data lua webclient webadmin -name '*.layout-tmp' -type f -delete 2>/dev/null || true
mkdir -p lua Data/_ADMINISTRATOR Log session session_admin webclient/images webadmin/images

# Written beside and renamed: a file is there whole or not at all.
write_file() {
  local path=$1
  scratch+=("$path.layout-tmp")
  cat >"$path.layout-tmp"
  mv "$path.layout-tmp" "$path"
  unset 'scratch[-1]'
}

# The administration site listens on loopback only until an administrator decides otherwise.
if [[ ! -f Data/_ADMINISTRATOR/settings.xml ]]; then
  write_file Data/_ADMINISTRATOR/settings.xml <<XML
<?xml version="1.0" ?>
<Administrator Description="Tulm FTP Server Administrator Options">
    <HttpPort>$admin_port</HttpPort>
    <ListenerAddress>127.0.0.1</ListenerAddress>
</Administrator>
XML
fi

# The demo user, with a password made here and shown once; only its digest is stored.
write_demo_user() {
  local domain_dir=$1 password digest rights="" right
  mkdir -p "$domain_dir/users" demo_home
  password=$(openssl rand -hex 12)
  digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
  for right in File_Read File_Write File_Append File_Delete Directory_List Directory_Rename \
               Directory_Make Directory_Delete File_Rename Zip_File Unzip_File; do
    rights+="<$right>1</$right>"
  done
  write_file "$domain_dir/users/demo.xml" <<XML
<?xml version="1.0" ?>
<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">
<USER><UserName>demo</UserName><Password>$digest</Password><Folder><Path>$place/demo_home</Path><Alias></Alias><Home_Dir>1</Home_Dir>$rights</Folder></USER>
</USER_ACCOUNTS>
XML
  said+=("demo user created: user 'demo', password '$password' (shown only now)")
}

# A demo domain with one listener per protocol on unprivileged loopback ports, made whole in a
# folder beside and renamed into place.
if [[ ! -d Data/demo ]]; then
  demo=$(mktemp -d Data/.demo.XXXXXX)
  scratch+=("$demo")
  write_file "$demo/settings.xml" <<'XML'
<?xml version="1.0" ?>
<DOMAIN_OPTION></DOMAIN_OPTION>
XML
  listener() {
    printf '    <Port_Listener_List><Type>%s</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>\n' "$1" "$2"
  }
  {
    echo '<?xml version="1.0" ?>'
    echo '<PORT_LISTENER>'
    listener 1 "$ftp_port"    # FTP (explicit TLS through AUTH)
    listener 2 "$ftps_port"   # FTPS with implicit TLS
    listener 3 "$http_port"   # HTTP
    listener 5 "$sftp_port"   # SFTP
    echo '</PORT_LISTENER>'
  } | write_file "$demo/portlistener.xml"
  write_demo_user "$demo"
  mv -T "$demo" Data/demo
elif [[ ! -f Data/demo/users/demo.xml ]]; then
  # A domain whose accounts are in a database (shared with other nodes, perhaps) does not read
  # the file, so no user would be made.
  if domain_uses_account_files Data/demo; then
    write_demo_user Data/demo
  fi
fi

# The first administrator, made like the demo user: a full administrator whose password is made
# here and shown once; only its digest is stored. Existing administrators are kept. The daemon
# rewrites admins.xml when it stops, so the file is not touched while it runs.
admins=Data/_ADMINISTRATOR/admins.xml
if [[ ! -f $admins ]] || ! grep -q '<ADMIN>' "$admins"; then
  daemon_state=0
  running_daemon_pid "$place" >/dev/null || daemon_state=$?
  if ((daemon_state != 1)); then
    said+=("no administrator yet: stop the daemon and run this again to create the first one")
  else
    password=$(openssl rand -hex 12)
    digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
    write_file "$admins" <<XML
<?xml version="1.0" ?>
<ADMIN_ACCOUNTS Description="Tulm FTP Server Admin Accounts">
    <ADMIN>
        <Admin_Name>admin</Admin_Name>
        <Password>$digest</Password>
        <Type>0</Type>
        <Readonly>0</Readonly>
        <IsDomainAdmin>0</IsDomainAdmin>
        <DomainList></DomainList>
        <MyDirectory></MyDirectory>
    </ADMIN>
</ADMIN_ACCOUNTS>
XML
    said+=("administrator created: name 'admin', password '$password' (shown only now)")
  fi
fi

# A page cut short would later read as one an administrator changed, and be kept.
install_site_file() {
  local source=$1 relative=$2
  if [[ $relative == */* && ! -d ${relative%/*} ]]; then
    mkdir -p "${relative%/*}"
  fi
  scratch+=("$relative.layout-tmp")
  install -m 0644 "$source" "$relative.layout-tmp"
  mv "$relative.layout-tmp" "$relative"
  unset 'scratch[-1]'
}

# "digest  path" lines of sha256sum -z, NUL-ended, into the named array by path. One sha256sum for
# many files: a program started for each file costs seconds on a busy machine.
read_digests() {
  local -n into=$1
  local line
  while IFS= read -r -d '' line; do
    into[${line:66}]=${line:0:64}
  done
}

# The page trees webclient, webadmin and lua. .site-manifest records the digest of each file as
# shipped: a file still as shipped is updated, a new one added, one an administrator changed kept.
install_site() {
  local manifest=.site-manifest
  local next
  next=$(mktemp .site-manifest.XXXXXX)
  scratch+=("$next")
  declare -A shipped=() shipping=() installed=()
  if [[ -f $manifest ]]; then
    while read -r digest relative; do
      shipped[$relative]=$digest
    done < "$manifest"
  fi
  local relatives=() in_place=() relative new current
  mapfile -d '' -t relatives < <(cd "$site_source" && find . -type f -printf '%P\0' | sort -z)
  read_digests shipping < <(cd "$site_source" && printf '%s\0' "${relatives[@]}" |
                             xargs -0 -r sha256sum -z)
  for relative in "${relatives[@]}"; do
    [[ -f $relative ]] && in_place+=("$relative")
  done
  if ((${#in_place[@]})); then
    read_digests installed < <(printf '%s\0' "${in_place[@]}" | xargs -0 -r sha256sum -z)
  fi
  for relative in "${relatives[@]}"; do
    new=${shipping[$relative]:?"cannot read $site_source/$relative"}
    if [[ ! -e $relative ]]; then
      install_site_file "$site_source/$relative" "$relative"
    else
      current=${installed[$relative]:-}
      if [[ $current != "$new" ]]; then
        if [[ -n $current && ${shipped[$relative]:-} == "$current" ]]; then
          install_site_file "$site_source/$relative" "$relative"
        else
          said+=("kept the changed $relative; the shipped version is $site_source/$relative")
          new=${shipped[$relative]:-$current}
        fi
      fi
    fi
    printf '%s %s\n' "$new" "$relative" >> "$next"
  done
  mv "$next" "$manifest"
}
if [[ -d $site_source ]]; then
  install_site
fi

if [[ -n $work ]]; then
  chmod "$directory_mode" "$work"
  mv -T "$work" "$place"
  work=
  rm -f "$making_lock"
fi
if ((${#said[@]})); then
  printf '%s\n' "${said[@]}"
fi
