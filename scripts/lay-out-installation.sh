#!/usr/bin/env bash
# Lays out an installation directory with what the daemon expects to find there.
# Files that already exist are left as they are.
set -euo pipefail
target=${1:?installation directory}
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
