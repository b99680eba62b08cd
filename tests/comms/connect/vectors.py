#!/usr/bin/env python3
"""Known answers for the token handshake's signature: RSASSA-PSS with
BLAKE2b-256 (MGF1 over BLAKE2b-256, salt 32) over the digest of the binary
encoding of AssignToken{Token}, i.e. bytes 0x0a, the token length, the
token. Signed with the key of tests/crypto/signature/testdata (whose
certificate rsa_cert.pem the test verifies with) and a fixed salt, the
encoding written by hand.

Run from this directory: python3 vectors.py > vectors.txt"""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "..", "crypto", "signature", "testdata")
sys.path.insert(0, TESTDATA)
from gen_vectors import pss_sign  # noqa: E402


def main():
    with open(os.path.join(TESTDATA, "rsa_pkcs1.pem"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    for label in (b"token one", b"token two"):
        token = hashlib.sha256(label).digest()
        encoded = b"\x0a" + bytes([len(token)]) + token
        digest = hashlib.blake2b(encoded, digest_size=32).digest()
        salt = hashlib.sha256(b"salt of " + label).digest()
        sig = pss_sign(key, "BLAKE2b_256", digest, salt)
        print("assigntoken", token.hex(), encoded.hex(), salt.hex(), sig.hex())


if __name__ == "__main__":
    main()
