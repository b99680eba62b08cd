#!/usr/bin/env python3
"""Known-answer vectors for the fastRNG stream, computed independently of the
C++ code with hashlib (BLAKE2b-256) and the `cryptography` package (AES-CTR).

The stream: every `scaling` output blocks it reseeds by reading 16 bytes of
entropy; key || iv = BLAKE2b-256(last output block (empty at first) ||
entropy); the keystream is AES-128-CTR with a 128-bit big-endian counter,
running on across reads. Output block k of a read (k from 1) is the next
keystream block XOR (k as 8 little-endian bytes || 8 zero bytes).

The entropy source used here: read r (from 0) gives the first 16 bytes of
SHA-256("entropy-<r>").

Run `python3 vectors.py > vectors.txt` to regenerate. Line format:
  stream <scaling> <blocks per read, comma separated> <entropy reads> <hex of each read, comma separated, or sha256:<hex> of all output>
"""
import hashlib
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class Entropy:
    def __init__(self):
        self.reads = 0

    def read16(self):
        out = hashlib.sha256(b"entropy-%d" % self.reads).digest()[:16]
        self.reads += 1
        return out


class Stream:
    def __init__(self, scaling):
        self.scaling = scaling
        self.cnt = 1
        self.source = b""
        self.ks = None
        self.entropy = Entropy()

    def read(self, blocks):
        out = b""
        for k in range(1, blocks + 1):
            was = self.cnt
            self.cnt -= 1
            if was == 1:
                e = self.entropy.read16()
                self.cnt = self.scaling
                d = hashlib.blake2b(self.source + e, digest_size=32).digest()
                self.ks = Cipher(algorithms.AES(d[:16]), modes.CTR(d[16:])).encryptor()
            counter = struct.pack("<Q", k) + bytes(8)
            block = self.ks.update(counter)
            self.source = block
            out += block
        return out


CASES = [
    (3, [1, 1, 5, 2, 7, 0, 3], True),
    (1, [4], True),
    (2, [1, 1, 1, 1, 1], True),
    (2, [5], True),
    (2, [2, 3], True),
    (10000, [20000], False),
    (10000, [12345, 7655], False),
    (7, [1000, 1, 999], False),
]


def main():
    for scaling, reads, full in CASES:
        s = Stream(scaling)
        outs = [s.read(n) for n in reads]
        if full:
            shown = ",".join(o.hex() if o else "-" for o in outs)
        else:
            shown = "sha256:" + hashlib.sha256(b"".join(outs)).hexdigest()
        print("stream", scaling, ",".join(map(str, reads)), s.entropy.reads, shown)


if __name__ == "__main__":
    main()
