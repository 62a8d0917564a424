#!/usr/bin/env bash
# Makes a development set of the hub's three certificate authorities in the
# given certs directory: root (self-signed), pic (enrolment CA) and dm
# (connection CA), both signed by root, each as cert.pem and privkey.pem.
# A pair that exists is never touched; a pair with only one of its two files
# is left alone with a warning. Not for production: real authorities come
# from the maker's PKI.
set -euo pipefail
certs=${1:?usage: dev-ca.sh CERTS_DIR}
umask 077
mkdir -p "$certs"

ext=$(mktemp)
trap 'rm -f "$ext"' EXIT
cat >"$ext" <<'CONF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONF

subject() { echo "/C=TW/O=Zorv Inc./OU=Development/CN=keld development $1 CA"; }

make_pair() {
  local name=$1 dir="$certs/$1"
  if [ -e "$dir/cert.pem" ] && [ -e "$dir/privkey.pem" ]; then return 0; fi
  if [ -e "$dir/cert.pem" ] || [ -e "$dir/privkey.pem" ]; then
    echo "dev-ca: $dir holds only one of cert.pem and privkey.pem; left as it is" >&2
    return 0
  fi
  mkdir -p "$dir"
  openssl genrsa -out "$dir/privkey.pem" 2048 2>/dev/null
  if [ "$name" = root ]; then
    openssl req -new -x509 -key "$dir/privkey.pem" -out "$dir/cert.pem" -days 3650 -sha256 \
      -subj "$(subject root)" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign,digitalSignature" 2>/dev/null
  else
    local csr="$dir/request.csr"
    openssl req -new -key "$dir/privkey.pem" -out "$csr" -subj "$(subject "$name")" 2>/dev/null
    openssl x509 -req -in "$csr" -CA "$certs/root/cert.pem" -CAkey "$certs/root/privkey.pem" \
      -CAcreateserial -CAserial "$certs/root/serial" -out "$dir/cert.pem" -days 3650 -sha256 \
      -extfile "$ext" -extensions ca 2>/dev/null
    rm -f "$csr"
  fi
  chmod 0644 "$dir/cert.pem"
  echo "dev-ca: made $dir"
}

make_pair root
make_pair pic
make_pair dm
