#!/usr/bin/env bash
# Lays out an installation directory with what the daemon expects to find there.
# Files that already exist are left as they are, except the shipped site files (below).
set -euo pipefail
target=${1:?installation directory}
site_source="$(cd "$(dirname "$0")/.." && pwd)/site"
mkdir -p "$target"
cd "$target"
umask 077
mkdir -p lua Data/_ADMINISTRATOR Log session session_admin webclient/images webadmin/images

# The administration site listens on loopback only until an administrator decides otherwise.
if [[ ! -f Data/_ADMINISTRATOR/settings.xml ]]; then
  cat > Data/_ADMINISTRATOR/settings.xml <<'XML'
<?xml version="1.0" ?>
<Administrator Description="Tulm FTP Server Administrator Options">
    <HttpPort>5466</HttpPort>
    <ListenerAddress>127.0.0.1</ListenerAddress>
</Administrator>
XML
fi

# A demo domain with one listener per protocol on unprivileged loopback ports.
if [[ ! -d Data/demo ]]; then
  mkdir -p Data/demo
  cat > Data/demo/settings.xml <<'XML'
<?xml version="1.0" ?>
<DOMAIN_OPTION></DOMAIN_OPTION>
XML
  listener() {
    printf '    <Port_Listener_List><Type>%s</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>\n' "$1" "$2"
  }
  {
    echo '<?xml version="1.0" ?>'
    echo '<PORT_LISTENER>'
    listener 1 2121   # FTP (explicit TLS through AUTH)
    listener 2 9990   # FTPS with implicit TLS
    listener 3 8080   # HTTP
    listener 5 2222   # SFTP
    echo '</PORT_LISTENER>'
  } > Data/demo/portlistener.xml
fi

# A demo user with a password made here and shown once; only its digest is stored.
if [[ ! -f Data/demo/users/demo.xml ]]; then
  mkdir -p Data/demo/users demo_home
  password=$(openssl rand -hex 12)
  digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
  home=$(pwd)/demo_home
  rights=""
  for right in File_Read File_Write File_Append File_Delete Directory_List Directory_Rename \
               Directory_Make Directory_Delete File_Rename Zip_File Unzip_File; do
    rights+="<$right>1</$right>"
  done
  cat > Data/demo/users/demo.xml <<XML
<?xml version="1.0" ?>
<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">
<USER><UserName>demo</UserName><Password>$digest</Password><Folder><Path>$home</Path><Alias></Alias><Home_Dir>1</Home_Dir>$rights</Folder></USER>
</USER_ACCOUNTS>
XML
  echo "demo user created: user 'demo', password '$password' (shown only now)"
fi

# The first administrator, made like the demo user: a full administrator whose password is made
# here and shown once; only its digest is stored. Existing administrators are kept. The daemon
# rewrites admins.xml when it stops, so the file is not touched while it runs.
admins=Data/_ADMINISTRATOR/admins.xml
if [[ ! -f $admins ]] || ! grep -q '<ADMIN>' "$admins"; then
  if [[ -f pid-tulfserver.pid ]] && kill -0 "$(cat pid-tulfserver.pid 2>/dev/null)" 2>/dev/null; then
    echo "no administrator yet: stop the daemon and run this again to create the first one"
  else
    password=$(openssl rand -hex 12)
    digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
    cat > "$admins.tmp" <<XML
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
    mv "$admins.tmp" "$admins"
    echo "administrator created: name 'admin', password '$password' (shown only now)"
  fi
fi

# The page trees webclient, webadmin and lua. .site-manifest records the digest of each file as
# shipped: a file still as shipped is updated, a new one added, one an administrator changed kept.
install_site() {
  local manifest=.site-manifest
  local next
  next=$(mktemp .site-manifest.XXXXXX)
  declare -A shipped=()
  if [[ -f $manifest ]]; then
    while read -r digest relative; do
      shipped[$relative]=$digest
    done < "$manifest"
  fi
  local source relative new current
  while IFS= read -r -d '' source; do
    relative=${source#"$site_source"/}
    new=$(sha256sum "$source" | cut -d' ' -f1)
    if [[ ! -e $relative ]]; then
      install -D -m 0644 "$source" "$relative"
    else
      current=$(sha256sum "$relative" | cut -d' ' -f1)
      if [[ $current != "$new" ]]; then
        if [[ ${shipped[$relative]:-} == "$current" ]]; then
          install -D -m 0644 "$source" "$relative"
        else
          echo "kept the changed $relative; the shipped version is $source"
          new=${shipped[$relative]:-$current}
        fi
      fi
    fi
    printf '%s %s\n' "$new" "$relative" >> "$next"
  done < <(find "$site_source" -type f -print0 | sort -z)
  mv "$next" "$manifest"
}
if [[ -d $site_source ]]; then
  install_site
fi
