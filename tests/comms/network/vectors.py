#!/usr/bin/env python3
"""Known-answer vectors for signed round updates (RoundInfo), computed here
with hashlib and the `cryptography` package, independently of the C++ code.

The signed bytes are the SHA-256 digest of the message's compact
single-line text form with the signature bytes cleared (the nonce stays):
fields in field-number order, unset ones skipped, `Name:value ` each,
repeated fields one entry per element, strings quoted with the C-style
escapes below, sub-messages between < and >. The signature is RSASSA-PSS
(MGF1-SHA-256, salt 32) with the key of tests/crypto/signature/testdata,
whose certificate is rsa_cert.pem.

Run `python3 vectors.py > vectors.txt` to regenerate (signatures change, as
PSS draws a fresh salt).

Line format (fields hex encoded unless said otherwise; "-" is empty):
  round <name> <ID> <UpdateID> <State> <BatchSize> <topology> <timestamps>
        <errors> <nonce> <compact text> <signature>
    topology: comma-separated hex of each text
    timestamps: comma-separated decimal numbers
    errors: comma-separated <error hex>:<nonce hex>:<signature hex>
"""
import base64
import hashlib
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "..", "crypto", "signature", "testdata")


def esc(b):
    out = []
    for c in b:
        if c == 0x09:
            out.append("\\t")
        elif c == 0x0A:
            out.append("\\n")
        elif c == 0x0D:
            out.append("\\r")
        elif c == 0x22:
            out.append('\\"')
        elif c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c <= 0x7E:
            out.append(chr(c))
        else:
            out.append("\\%03o" % c)
    return '"' + "".join(out) + '"'


def signature_text(nonce, sig):
    inner = ""
    if nonce:
        inner += "Nonce:%s " % esc(nonce)
    if sig:
        inner += "Signature:%s " % esc(sig)
    return "Signature:<%s> " % inner


def round_text(r):
    """The compact text of the RoundInfo with its own signature cleared."""
    t = ""
    for name in ("ID", "UpdateID", "State", "BatchSize"):
        if r[name]:
            t += "%s:%d " % (name, r[name])
    for top in r["Topology"]:
        t += "Topology:%s " % esc(top.encode())
    for ts in r["Timestamps"]:
        t += "Timestamps:%d " % ts
    for err, nonce, sig in r["Errors"]:
        inner = ""
        if err:
            inner += "Error:%s " % esc(err)
        inner += signature_text(nonce, sig)
        t += "Errors:<%s> " % inner
    t += signature_text(r["Nonce"], b"")
    return t


def node_text(i):
    return base64.b64encode(hashlib.sha256(b"node %d" % i).digest()).decode()


def hexs(b):
    if isinstance(b, str):
        b = b.encode()
    return b.hex() if b else "-"


def main():
    key = serialization.load_pem_private_key(open(os.path.join(KEYS, "rsa_pkcs1.pem"), "rb").read(), None)
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
    rounds = [
        ("precomputing", dict(ID=1, UpdateID=1, State=1, BatchSize=32, Topology=[node_text(i) for i in range(3)],
                              Timestamps=[0, 1700000000], Errors=[], Nonce=bytes(range(8)))),
        ("realtime-far-update", dict(ID=7, UpdateID=2 ** 40, State=3, BatchSize=4,
                                     Topology=[node_text(2), node_text(0), node_text(1)],
                                     Timestamps=[1700000000, 1700000001, 1700000002, 1700000005, 0],
                                     Errors=[], Nonce=b"\x00\xff\"\\\n")),
        ("failed-with-error", dict(ID=2 ** 63 - 1, UpdateID=3, State=5, BatchSize=0, Topology=[node_text(0)],
                                   Timestamps=[], Errors=[("caf\u00e9 \"down\"\n".encode(), b"\x01", b"sig\x00")],
                                   Nonce=b"\x09")),
        ("no-nonce", dict(ID=3, UpdateID=4, State=4, BatchSize=1, Topology=[node_text(5)], Timestamps=[0, 0, 0, 0, 9],
                          Errors=[], Nonce=b"")),
    ]
    for name, r in rounds:
        text = round_text(r)
        digest = hashlib.sha256(text.encode()).digest()
        sig = key.sign(digest, pss, utils.Prehashed(hashes.SHA256()))
        key.public_key().verify(sig, digest, pss, utils.Prehashed(hashes.SHA256()))
        topo = ",".join(hexs(t) for t in r["Topology"]) or "-"
        ts = ",".join(str(x) for x in r["Timestamps"]) or "-"
        errs = ",".join("%s:%s:%s" % (hexs(e), hexs(n), hexs(s)) for e, n, s in r["Errors"]) or "-"
        print("round", name, r["ID"], r["UpdateID"], r["State"], r["BatchSize"], topo, ts, errs, hexs(r["Nonce"]),
              hexs(text), hexs(sig))


if __name__ == "__main__":
    main()
