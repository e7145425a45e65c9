#!/usr/bin/env bash
# Makes a throw-away PKI in the given folder: a CA, a server certificate for
# localhost and 127.0.0.1, a client certificate, a second unrelated CA with
# its own server certificate, and a server certificate for another host name.
# Nothing made here is ever committed.
set -euo pipefail
out=${1:?usage: make_pki.sh DIR}
mkdir -p "$out"
cd "$out"
[ -f done ] && exit 0

days=3650
subj() { echo "/O=Norva Test/CN=$1"; }

mkca() { # name
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
    -keyout "$1.key" -out "$1.crt" -subj "$(subj "$1")" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
mkleaf() { # name ca cn san usage
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" -subj "$(subj "$3")" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=%s\n%s\n' "$5" "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days $days -sha256 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

mkca ca
mkca other_ca
mkleaf server ca localhost "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1" serverAuth
mkleaf client ca device-client "" clientAuth
mkleaf other_server other_ca localhost "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1" serverAuth
mkleaf wrong_host ca wrong.invalid "subjectAltName=DNS:wrong.invalid" serverAuth
cat server.crt server.key > server.pem
touch done
