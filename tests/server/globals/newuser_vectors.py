#!/usr/bin/env python3
"""Known answers for NewUser: the identifier and base key of the n-th user.

ID = 24 zero bytes followed by n as a big-endian 64-bit number.
BaseKey = SHA-256 of the UTF-8 form of code point 40000 + n (U+FFFD when that
is a surrogate or beyond U+10FFFF), read as a big-endian integer.
"""
import hashlib

def code_point(n):
    cp = 40000 + n
    if cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
        cp = 0xFFFD
    return cp

for n in (1, 2, 15296, 1074112):
    ident = bytes(24) + n.to_bytes(8, "big")
    key = hashlib.sha256(chr(code_point(n)).encode("utf-8")).hexdigest()
    print(f"n={n} utf8={chr(code_point(n)).encode('utf-8').hex()} id={ident.hex()} key={key}")
