#!/usr/bin/env python3
"""Known answers for the group fingerprint and the group's text and JSON forms.

Computed with hashlib and Python integers only, independently of the C++ code:
  fingerprint = first 8 bytes (big-endian) of SHA-256(bytes(p) || bytes(g)),
  bytes(x) = minimal big-endian bytes of x.
Run from this folder: python3 vectors.py > vectors.json
"""
import base64
import hashlib
import json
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


def minimal_bytes(x):
    return x.to_bytes((x.bit_length() + 7) // 8, "big")


def vector(name, p, g):
    digest = hashlib.sha256(minimal_bytes(p) + minimal_bytes(g)).digest()
    fp = int.from_bytes(digest[:8], "big")
    return {
        "name": name,
        "prime": format(p, "x"),
        "gen": format(g, "x"),
        "fingerprint": str(fp),
        "fingerprint_base64": base64.b64encode(fp.to_bytes(8, "big")).decode(),
        "json": '{"gen":"%s","prime":"%s"}' % (format(g, "x"), format(p, "x")),
    }


def floor_pi_times_2_to(k):
    """floor(pi * 2^k) by Machin's formula in integer arithmetic."""
    guard = 64
    one = 1 << (k + guard)

    def arctan_inv(x):
        total, term, n, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // n)
            term //= x * x
            n += 2
            sign = -sign
        return total

    return (16 * arctan_inv(5) - 4 * arctan_inv(239)) >> guard


primes = modp_primes()
# The prime texts are checked against RFC 3526's closed forms, so that a
# mistyped prime in the header is caught here and not copied into the vectors.
assert primes["2048"] == 2**2048 - 2**1984 - 1 + 2**64 * (floor_pi_times_2_to(1918) + 124476)
assert primes["4096"] == 2**4096 - 2**4032 - 1 + 2**64 * (floor_pi_times_2_to(3966) + 240904)

vectors = [
    vector("p23g5", 23, 5),
    vector("modp2048", primes["2048"], 2),
    vector("modp4096", primes["4096"], 2),
    vector("p1000003g2", 1000003, 2),
]
print(json.dumps(vectors, indent=1))
