#!/usr/bin/env python3
"""Known answers for the node identifiers derived from node addresses:
standard Base64 (padded) of the BLAKE2b digest with a 32-byte output."""
import base64
import hashlib

for address in ["0.0.0.0:11420", "0.0.0.0:11421", ""]:
    digest = hashlib.blake2b(address.encode(), digest_size=32).digest()
    print(f'{{"{address}", "{base64.b64encode(digest).decode()}"}},')
