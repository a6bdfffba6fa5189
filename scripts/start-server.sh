#!/usr/bin/env bash
# Builds the programs it runs (not the tests) in the release tree and starts
# the queue server on a default local configuration, then shows the sample
# task of examples/ running to its end.
#
# As root (the normal case: steps run under their tasks' accounts) the
# settings live in the built-in store /var/lib/vxserv/registry and the queue
# in /var/spool/velmora/; the PAM service file is installed, the
# installation gets a cipher key and an environment cipher table of its own
# that the members of group vxsubmit (the accounts that may submit) may
# read, and the sample runs under a local demo account "vxdemo" (no login
# shell) that the script creates with a generated password. Any other user
# gets ./run/registry and ./run/queue/ and no sample, since only root can
# run steps under an account. Settings already in the store are kept;
# Ctrl-C ends the server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release VxServ VxJob vxreg vxcrypt
bin="$top/build/release"
vxreg="$bin/tools/vxreg"
vxcrypt="$bin/tools/vxcrypt"
key='Software\Pellucor\Velmora Server\ServerSettings'
client_key='Software\Pellucor\Velmora Server\ClientSettings'
submit_group=vxsubmit
demo_user=vxdemo
demo_mark='Velmora demo account'

if [[ $(id -u) -eq 0 ]]; then
  queue=/var/spool/velmora/
  install -D -m 0644 "$top/packaging/pam.d/velmora" /etc/pam.d/velmora
  # The automation class lives on the system bus; its policy lets root own
  # the name and everyone call it. A machine whose init runs no bus (a
  # container, say) gets one started here.
  install -D -m 0644 "$top/packaging/dbus-1/system.d/com.pellucor.VelmoraServer.conf" \
    /etc/dbus-1/system.d/com.pellucor.VelmoraServer.conf
  if [[ -S /run/dbus/system_bus_socket ]]; then
    busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig \
      >/dev/null 2>&1 || true
  elif command -v dbus-daemon >/dev/null; then
    mkdir -p /run/dbus
    dbus-daemon --system --fork || echo "start-server: no system bus; ServerTask is not offered" >&2
  fi
  # Passwords and SETP values in task files are only as safe as the key
  # and the table they are enciphered with; the built-in defaults are
  # public. Clients encipher with the same ones, so the accounts that may
  # submit (the members of $submit_group) may read them, and nothing else
  # of the store.
  getent group "$submit_group" >/dev/null || groupadd --system "$submit_group"
  new_CipherKey() { head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 15; }
  # 256 upper-case hexadecimal digits, the form the table must have.
  new_EnvCipherKey() { od -An -tx1 -N128 /dev/urandom | tr -dc '0-9a-f' | tr 'a-f' 'A-F'; }
  serving=
  "$vxreg" get "$key" ServPath >/dev/null 2>&1 && serving=1
  for name in CipherKey EnvCipherKey; do
    "$vxreg" get "$client_key" "$name" >/dev/null 2>&1 && continue
    # Installations set up before kept it among the server's own settings,
    # which clients may not read; it moves, and what was enciphered with it
    # stays good.
    if old_value=$("$vxreg" get "$key" "$name" 2>/dev/null); then
      "$vxreg" set "$client_key" "$name" --type sz "$old_value"
      "$vxreg" delete "$key" "$name"
    elif [[ $name == EnvCipherKey && -n $serving ]]; then
      # SETP values of a queue already served were enciphered with the
      # built-in table: a new one would turn them into other values.
      echo "start-server: no SETP table of this installation's own; values enciphered so far" \
        "use the built-in one. Set ClientSettings\\EnvCipherKey (256 hexadecimal digits) and" \
        "encipher SETP values anew to give it one; until then only root can use vxcrypt setp." >&2
    else
      "$vxreg" set "$client_key" "$name" --type sz "$("new_$name")"
    fi
  done
  "$vxreg" share "$client_key" "$submit_group"
else
  export VX_REGISTRY_ROOT=${VX_REGISTRY_ROOT:-$top/run/registry}
  mkdir -p "$VX_REGISTRY_ROOT"
  queue="$top/run/queue/"
  demo_user=
fi
if ! "$vxreg" get "$key" ServPath >/dev/null 2>&1; then
  mkdir -p "$queue"
  "$vxreg" set "$key" ServPath --type sz "$queue"
fi
queue=$("$vxreg" get "$key" ServPath)
queue=${queue%/}/

"$bin/VxServ" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" || true; exit 130' INT TERM

# The server has made its queue folders once it answers on its socket; until
# then, a server that ended (another one runs, or a setting is wrong) has
# said why on standard error.
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || { wait "$server" || exit $?; exit 0; }
  [[ -d "$queue\$InQ" ]] && break
  sleep 0.1
done

if [[ -n $demo_user ]]; then
  if ! getent passwd "$demo_user" >/dev/null; then
    useradd --create-home --shell /usr/sbin/nologin --comment "$demo_mark" "$demo_user"
  fi
  if [[ $(getent passwd "$demo_user" | cut -d: -f5) != "$demo_mark" ]]; then
    echo "An account $demo_user exists that this script did not create; no sample is run."
    demo_user=
  fi
fi
if [[ -n $demo_user ]]; then
  # A fresh password every time: nothing keeps it but the enciphered sample,
  # and it never appears on a command line.
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s:%s\n' "$demo_user" "$password" | chpasswd
  block=$(printf '%s' "$password" | "$vxcrypt" password)
  # The template's lines end in CR LF; $(<) drops only the last LF, which
  # printf puts back.
  template=$(<"$top/examples/hello.vxf.in")
  template=${template//@USER@/$demo_user}
  sample="$queue\$InQ/.hello-$$.vxf"
  (umask 077; printf '%s\n' "${template//@PASSWORD@/$block}" > "$sample")
  chown "$demo_user" "$sample"
  runs="$queue\$LOCALS\$/$demo_user/Hello"
  before=$(ls "$runs" 2>/dev/null | grep -c '^[0-9]*$' || true)
  mv "$sample" "$queue\$InQ/hello-$$.vxf"
  echo "Submitted examples/hello.vxf.in as $demo_user; waiting for it to complete..."
  info=
  for _ in $(seq 120); do
    run=$(ls -d "$runs"/[0-9]* 2>/dev/null | sort | tail -1 || true)
    count=$(ls "$runs" 2>/dev/null | grep -c '^[0-9]*$' || true)
    if [[ -n $run && $count -gt $before ]] && grep -q '^Task Status.*Complete' "$run/Info.vxi" 2>/dev/null; then
      info="$run/Info.vxi"
      break
    fi
    sleep 1
  done
  if [[ -n $info ]]; then
    tr -d '\r' < "$info"
    echo "--- console of step 1 ($run/Step1.txt):"
    tr -d '\r' < "$run/Step1.txt" | sed -n '1,3p'
    echo "--- task report: $run/Hello.txt"
  else
    echo "The sample did not complete; see ${queue}\$Data/SrvLog.txt"
  fi
fi
echo "VxServ is serving $queue (Ctrl-C ends it)."
wait "$server"
