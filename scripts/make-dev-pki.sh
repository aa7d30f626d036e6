#!/bin/sh
# Generates the development signing PKI into OUTDIR, from scratch on every run.
# Usage: make-dev-pki.sh OUTDIR
#
# Files, each certificate X.pem beside its key X.key (EC P-256, no passphrase):
#   root.pem                     the test trust anchor; written last, it marks a complete run
#   intermediate.pem             issued by root, carries 1.2.840.113635.100.6.2.6
#   leaf.pem                     issued by intermediate: "Developer ID Application: Quillfen
#                                Test (R7TQ2MX5LB)", carries 1.2.840.113635.100.6.1.13,
#                                digitalSignature, codeSigning
#   leaf-wrong-team.pem          like leaf, OU "ZZZZZZZZZZ"
#   leaf-no-marker.pem           like leaf, without 1.2.840.113635.100.6.1.13
#   intermediate-no-marker.pem   like intermediate, without 1.2.840.113635.100.6.2.6
#   leaf-plain-intermediate.pem  like leaf, issued by intermediate-no-marker
#   untrusted-root.pem           a root that no build trusts
#   untrusted-intermediate.pem   like intermediate, issued by untrusted-root
#   untrusted-leaf.pem           like leaf, issued by untrusted-intermediate
#   leaf-expired.pem             like leaf, valid only during 2020
#   leaf-server-eku.pem          like leaf, extendedKeyUsage serverAuth only
#   leaf-no-eku.pem              like leaf, without extendedKeyUsage
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
# A stale root.pem must not mark a half-made run as complete.
rm -f "$out/root.pem"
work=$(mktemp -d "$out/.pki.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

days=3650
leaf_subject="/CN=Developer ID Application: Quillfen Test (R7TQ2MX5LB)/OU=R7TQ2MX5LB/O=Quillfen Test"

cat >"$work/pki.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = ASN1:NULL

[intermediate_no_marker]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = ASN1:NULL

[leaf_no_marker]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[leaf_server_eku]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = ASN1:NULL

[leaf_no_eku]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = ASN1:NULL

# openssl x509 -req cannot set explicit dates in 3.0; openssl ca can.
[ca]
default_ca = dev_ca
[dev_ca]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
organizationalUnitName = optional
organizationName = optional
EOF
: >"$work/index.txt"
echo 01 >"$work/serial"

newkey() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$1.key" 2>/dev/null
}

# selfsigned NAME SUBJECT
selfsigned() {
    newkey "$1"
    openssl req -x509 -new -config "$work/pki.cnf" -key "$work/$1.key" -subj "$2" \
        -days "$days" -sha256 -extensions root -out "$work/$1.pem" 2>/dev/null
}

# issue NAME SUBJECT ISSUER EXTENSIONS
issue() {
    newkey "$1"
    openssl req -new -config "$work/pki.cnf" -key "$work/$1.key" -subj "$2" \
        -out "$work/$1.csr" 2>/dev/null
    openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days "$days" -sha256 \
        -extfile "$work/pki.cnf" -extensions "$4" -out "$work/$1.pem" 2>/dev/null
}

selfsigned root "/CN=Quillfen Test Root CA/O=Quillfen Test"
issue intermediate "/CN=Quillfen Test Developer ID CA/O=Quillfen Test" root intermediate
issue leaf "$leaf_subject" intermediate leaf
issue leaf-wrong-team "/CN=Developer ID Application: Quillfen Test (ZZZZZZZZZZ)/OU=ZZZZZZZZZZ/O=Quillfen Test" \
    intermediate leaf
issue leaf-no-marker "$leaf_subject" intermediate leaf_no_marker
issue intermediate-no-marker "/CN=Quillfen Test Plain CA/O=Quillfen Test" root \
    intermediate_no_marker
issue leaf-plain-intermediate "$leaf_subject" intermediate-no-marker leaf
selfsigned untrusted-root "/CN=Quillfen Untrusted Root CA/O=Quillfen Test"
issue untrusted-intermediate "/CN=Quillfen Test Developer ID CA/O=Quillfen Test" untrusted-root \
    intermediate
issue untrusted-leaf "$leaf_subject" untrusted-intermediate leaf
issue leaf-server-eku "$leaf_subject" intermediate leaf_server_eku
issue leaf-no-eku "$leaf_subject" intermediate leaf_no_eku

newkey leaf-expired
openssl req -new -config "$work/pki.cnf" -key "$work/leaf-expired.key" -subj "$leaf_subject" \
    -out "$work/leaf-expired.csr" 2>/dev/null
openssl ca -batch -config "$work/pki.cnf" -preserveDN -notext \
    -cert "$work/intermediate.pem" -keyfile "$work/intermediate.key" \
    -startdate 20200101000000Z -enddate 20210101000000Z \
    -extfile "$work/pki.cnf" -extensions leaf \
    -in "$work/leaf-expired.csr" -out "$work/leaf-expired.pem" 2>/dev/null

for name in intermediate leaf leaf-wrong-team leaf-no-marker intermediate-no-marker \
    leaf-plain-intermediate untrusted-root untrusted-intermediate untrusted-leaf \
    leaf-expired leaf-server-eku leaf-no-eku root; do
    mv -f "$work/$name.key" "$out/$name.key"
    mv -f "$work/$name.pem" "$out/$name.pem"
done
