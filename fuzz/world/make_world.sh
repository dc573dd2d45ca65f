#!/usr/bin/env bash
# Makes the fixed keys and certificates of the fuzzing device and TAM: a TAM
# root CA, a TAM certificate naming the TAM in its subjectAltName, the TEE's
# key and certificate and an SP certificate. Fixed so that committed seed
# requests stay signed, fresh and addressed to the device on every run.
# TEST ONLY keys.
set -euo pipefail
cd "$(dirname "$0")"
days=10950
openssl genrsa -traditional -out root_TEST_ONLY.key.pem 2048
openssl req -x509 -new -key root_TEST_ONLY.key.pem -sha256 -days $days -subj "/C=CN/O=Orvane/CN=Orvane TAM Prod CA1" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.crt.pem
openssl genrsa -traditional -out tam_TEST_ONLY.key.pem 2048
openssl req -new -key tam_TEST_ONLY.key.pem -subj "/C=CN/O=Orvane/CN=tam.orvane.example" -out tam.csr
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:tam.orvane.example\n' > tam.ext
openssl x509 -req -in tam.csr -CA root.crt.pem -CAkey root_TEST_ONLY.key.pem -set_serial 2 -sha256 -days $days \
  -extfile tam.ext -out tam.crt.pem
openssl genrsa -traditional -out tee_TEST_ONLY.key.pem 2048
openssl req -x509 -new -key tee_TEST_ONLY.key.pem -sha256 -days $days -subj "/C=CN/O=Orvane/CN=QSEE TEE fuzz" -out tee.crt.pem
openssl genrsa -traditional -out sp_TEST_ONLY.key.pem 2048
openssl req -x509 -new -key sp_TEST_ONLY.key.pem -sha256 -days $days -subj "/C=CN/O=Orvane/CN=sp.fuzz" -out sp.crt.pem
rm -f tam.csr tam.ext
