#!/usr/bin/env python3
"""Known answers for signing a message that has no signature slot yet.

A verifier hashes the compact text with the signature slot present and its
signature bytes cleared, so the signer must hash that same text. For
RoundInfo{ID 7, BatchSize 4, Topology ["n1"]} with an empty slot the text is
written out here by hand; the signature is RSASSA-PSS over its SHA-256
digest with a fixed 32-byte salt (the test's random source hands out the
same salt), checked against the `cryptography` package.

Run from this directory: python3 sign_vectors.py > sign_vectors.txt"""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testdata"))
from gen_vectors import pss_sign  # noqa: E402


def main():
    with open(os.path.join(HERE, "testdata", "rsa_pkcs1.pem"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    text = b'ID:7 BatchSize:4 Topology:"n1" Signature:<> '
    digest = hashlib.sha256(text).digest()
    salt = hashlib.sha256(b"sign without nonce").digest()
    sig = pss_sign(key, "SHA256", digest, salt)
    key.public_key().verify(sig, digest, padding.PSS(padding.MGF1(hashes.SHA256()), 32),
                            utils.Prehashed(hashes.SHA256()))
    print("nononce", text.hex(), salt.hex(), sig.hex())


if __name__ == "__main__":
    main()
