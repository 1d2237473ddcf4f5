#!/usr/bin/env bash
# Creates the listeners' certificate ("data.dat") and private key ("key.pem")
# in the given folder when they are not there yet: a self-signed ECDSA P-256
# certificate for localhost, 127.0.0.1 and ::1.
set -euo pipefail
dir=${1:?usage: make-cert.sh FOLDER}
mkdir -p "$dir"
if [ -s "$dir/data.dat" ] && [ -s "$dir/key.pem" ]; then
  exit 0
fi
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$dir/key.pem" -out "$dir/data.dat" -days 825 -sha256 \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null
chmod 600 "$dir/key.pem"
chmod 644 "$dir/data.dat"
echo "Created $dir/data.dat and $dir/key.pem"
