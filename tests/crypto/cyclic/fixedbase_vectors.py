#!/usr/bin/env python3
"""Known answers for the exponentiations of the RFC 3526 groups.

Computed with Python's own integers (pow) only, independently of the C++ code.
The exponents are chosen to reach every edge of a 256-bit fixed-base table:
0, 1, 2^256 - 1, single bits, a digit pattern per window width, one exponent
of 257 bits (past the table) and a full-size one; the bases are g, a fixed
public key (SHA-256 expanded, reduced below p), 1 and p - 1.
Run from this folder: python3 fixedbase_vectors.py > fixedbase_vectors.txt

Lines: exp <bits> <base hex> <exponent hex> <result hex>
       root <bits> <base hex> <z hex> <result hex>   (base^(z^-1 mod p-1))
"""
import hashlib
import os
import re

here = os.path.dirname(os.path.abspath(__file__))


def modp_primes():
    text = open(os.path.join(here, "../../../src/crypto/cyclic/modp.h")).read()
    out = {}
    for bits in ("2048", "4096"):
        m = re.search(r"kModp%sPrimeHex =\s*((?:\"[0-9A-F]+\"\s*)+);" % bits, text)
        out[bits] = int("".join(re.findall(r"\"([0-9A-F]+)\"", m.group(1))), 16)
    return out


def expand(label, nbytes):
    out = b""
    i = 0
    while len(out) < nbytes:
        out += hashlib.sha256(("%s/%d" % (label, i)).encode()).digest()
        i += 1
    return int.from_bytes(out[:nbytes], "big")


def h(x):
    return format(x, "x") if x else "0"


def main():
    for bits, p in sorted(modp_primes().items()):
        nbytes = int(bits) // 8
        key = expand("public key " + bits, nbytes) % p
        exps = [0, 1, 2, (1 << 256) - 1, 1 << 255, (1 << 256) - 2, (1 << 257) - 1,
                expand("full " + bits, nbytes) % p]
        for w in (5, 6, 7, 8):
            # every digit of width w set to the digit's own row number
            e = 0
            for row in range((256 + w - 1) // w):
                e |= (row % (1 << w)) << (row * w)
            exps.append(e & ((1 << 256) - 1))
        for i in range(4):
            exps.append(expand("exponent %s %d" % (bits, i), 32))
        for base in (2, key, 1, p - 1):
            for e in exps:
                print("exp", bits, h(base), h(e), h(pow(base, e, p)))
        # Z values with inverses below 2^256, as the round buffer draws them.
        for i in range(3):
            c = expand("c %s %d" % (bits, i), 32) | 1
            while True:
                try:
                    z = pow(c, -1, p - 1)
                    break
                except ValueError:
                    c += 2
            print("root", bits, h(key), h(z), h(pow(key, c, p)))


main()
