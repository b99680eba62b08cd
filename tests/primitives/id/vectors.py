#!/usr/bin/env python3
"""Known-answer vectors for the identifier text forms and derivations.

Computed with Python's own base64 and hashlib, independently of the C++
code. Run `python3 vectors.py > vectors.txt` to regenerate.

Line formats:
  text <hex 32 bytes> <standard base64>
  gateway <hex 32 bytes> <text>
  decode <base64 text> <hex of the 32-byte node>
  uints <u0> <u1> <u2> <u3> <hex 32 bytes>
  regcode <hex 32 bytes> <code>
"""
import base64
import hashlib
import struct


def ident(i):
    return hashlib.sha256(b"corvane-id-%d" % i).digest()


def main():
    ids = [bytes(32), bytes([0xFF] * 32), bytes(range(32))] + [ident(i) for i in range(5)]
    for b in ids:
        print("text", b.hex(), base64.b64encode(b).decode())
    for b in ids[:3]:
        print("gateway", b.hex(), base64.b64encode(b).decode() + "-Gateway")
    # Texts decoding to fewer than 32 bytes leave the tail zero.
    for short in [b"", b"\x01", b"ab", b"abc", bytes(range(31)), bytes(range(30))]:
        t = base64.b64encode(short).decode()
        print("decode", t if t else "-", (short + bytes(32 - len(short))).hex())
    for words in [(0, 0, 0, 1), (1, 2, 3, 4), (2**64 - 1, 0, 0x0123456789ABCDEF, 42)]:
        print("uints", *words, struct.pack(">4Q", *words).hex())
    for b in ids + [struct.pack(">4Q", 0, 0, 0, n) for n in range(1, 6)]:
        d = hashlib.blake2b(b, digest_size=32).digest()
        print("regcode", b.hex(), base64.b32encode(d[-5:]).decode())


if __name__ == "__main__":
    main()
