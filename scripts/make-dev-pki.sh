#!/bin/sh
# placeholder until the real generator lands
set -eu
mkdir -p "$1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1/root.key" -out "$1/root.pem" -subj "/CN=placeholder" -days 10 2>/dev/null
