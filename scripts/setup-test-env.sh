#!/usr/bin/env bash
# Prepares this machine for the logon and step tests; run as root, safe to run
# again. Installs the shipped PAM service file, so the tests use that very
# file, and creates the test accounts without a login shell:
#   vxtest   also in the group vxtestgrp so that supplementary groups show;
#   vxtest2.
# Their passwords are made on this machine at the first run and kept in
# $VX_TEST_SECRETS (default /var/lib/velmora-tests), readable by root alone,
# one file per account holding the password's bytes; the tests read them
# there. vxtest's has a blank inside and ends in one, vxtest2's has a blank
# inside. The passwords are set from those files on every run, so a changed
# one is put back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secrets=${VX_TEST_SECRETS:-/var/lib/velmora-tests}

if [[ $(id -u) -ne 0 ]]; then
  echo "setup-test-env.sh: must run as root" >&2
  exit 1
fi

install -D -m 0644 "$top/packaging/pam.d/velmora" /etc/pam.d/velmora

getent group vxtestgrp >/dev/null || groupadd vxtestgrp

install -d -m 0700 -o root -g root "$secrets"

# Twelve random letters and digits.
random_word() { LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 12; }

# The account's password: made once, then read back from its file.
password_of() {
  local name=$1 shape=$2 file="$secrets/$1"
  if [[ ! -s $file ]]; then
    (umask 077 && printf "$shape" "$(random_word)" "$(random_word)" >"$file.new")
    mv -f "$file.new" "$file"
  fi
  chmod 0600 "$file"
  cat "$file"
}

make_account() {
  local name=$1 password=$2
  if id -u "$name" >/dev/null 2>&1; then
    [[ $(getent passwd "$name" | cut -d: -f7) == /usr/sbin/nologin ]] ||
      usermod -s /usr/sbin/nologin "$name"
  else
    useradd -m -s /usr/sbin/nologin "$name"
  fi
  printf '%s:%s\n' "$name" "$password" | chpasswd
}
# $(...) would drop a trailing newline only; the passwords hold none.
make_account vxtest "$(password_of vxtest 'Vx %s %s ')"
make_account vxtest2 "$(password_of vxtest2 'Vx %s %s')"
usermod -a -G vxtestgrp vxtest
