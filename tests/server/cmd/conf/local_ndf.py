#!/usr/bin/env python3
"""Known answers for the local one-node network definition document that
the server definition builds from the configuration of definition_test.cc:
its JSON form, hash and canonical bytes.

Written with the independent document writer of
tests/primitives/ndf/vectors.py (Python's base64, hashlib and its own JSON
rules), from the same certificate files and configured texts.

Run `python3 local_ndf.py > local_ndf.txt` to regenerate.

Line format (hex fields):
  local <json form> <sha256> <canonical bytes>
"""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "primitives", "ndf"))
import vectors as ndf  # noqa: E402

TESTDATA = os.path.join(HERE, "..", "..", "..", "crypto", "signature", "testdata")

# The configuration of definition_test.cc (ConfigForLocalDocument).
NODE_ADDRESSES = ["10.1.2.3:11420", "10.1.2.4:11421"]
INDEX = 1
GATEWAY_ADDRESS = "gw1.example:22841"
PERM_ADDRESS = "perm.example:18000"
CMIX_PRIME = "0xFFFFFFFFFFFFFFFFC90FDAA22168C234\n  C4C6628B80DC1CD129024E088A67CC74\n"
CMIX_GENERATOR = "0x02"
E2E_PRIME = "FF:FF:FF:FF:FF:FF:FF:C5"
E2E_GENERATOR = "3"


def read(name):
    with open(os.path.join(TESTDATA, name)) as f:
        return f.read()


def main():
    node_id = hashlib.blake2b(NODE_ADDRESSES[INDEX].encode(), digest_size=32).digest()
    port = NODE_ADDRESSES[INDEX].rsplit(":", 1)[1]
    doc = {
        "Timestamp": None,
        "Gateways": [[GATEWAY_ADDRESS, read("other_cert.pem")]],
        "Nodes": [[node_id, "0.0.0.0:" + port, read("rsa_cert.pem")]],
        "Registration": [PERM_ADDRESS, read("two_certs.pem")],
        "Notification": ["", ""],
        "Udb": None,
        "E2e": [E2E_PRIME, "", E2E_GENERATOR],
        "Cmix": [CMIX_PRIME, "", CMIX_GENERATOR],
    }
    m = ndf.marshal(doc)
    print("local", m.hex(), hashlib.sha256(m).hexdigest(), ndf.serialize(doc).hex())


if __name__ == "__main__":
    main()
