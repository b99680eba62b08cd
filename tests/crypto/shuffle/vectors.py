#!/usr/bin/env python3
"""Known-answer vectors for shuffle.shuffleCore32, computed independently of
the C++ code.

The source is the byte stream SHA-256("shuffle-0") || SHA-256("shuffle-1")
|| ..., read in order. The list is 0, 1, ..., n-1. For each i from 0 to
n-2: read k = (bitlen(n) + 7) // 4 bytes as a big-endian number r, then swap
entries i and i + r % (n - i).

Run `python3 vectors.py > vectors.txt` to regenerate. Line format:
  shuffle <n> <bytes read> <list, comma separated, or sha256:<hex> of the
  list as 4-byte big-endian numbers>
"""
import hashlib
import struct


class Source:
    def __init__(self):
        self.buf = b""
        self.blocks = 0
        self.used = 0

    def read(self, k):
        while len(self.buf) < k:
            self.buf += hashlib.sha256(b"shuffle-%d" % self.blocks).digest()
            self.blocks += 1
        out, self.buf = self.buf[:k], self.buf[k:]
        self.used += k
        return out


def shuffle(n):
    lst = list(range(n))
    src = Source()
    if n >= 2:
        k = (n.bit_length() + 7) // 4
        for i in range(n - 1):
            r = int.from_bytes(src.read(k), "big")
            j = i + r % (n - i)
            lst[i], lst[j] = lst[j], lst[i]
    return lst, src.used


def main():
    for n in [0, 1, 2, 3, 7, 15, 16, 255, 256]:
        lst, used = shuffle(n)
        print("shuffle", n, used, ",".join(map(str, lst)) if lst else "-")
    for n in [1000, 4095, 4096, 65535, 65536, 100000]:
        lst, used = shuffle(n)
        digest = hashlib.sha256(struct.pack(">%dI" % n, *lst)).hexdigest()
        print("shuffle", n, used, "sha256:" + digest)


if __name__ == "__main__":
    main()
