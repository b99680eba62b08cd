#!/usr/bin/env python3
"""Known answers for client registration, computed independently of the C++
code: keys and RSASSA-PSS signatures (SHA-256, MGF1-SHA-256, salt 32) with the
`cryptography` package, the user identifier and base key with hashlib's
BLAKE2b-256 and Python integers.

  user ID    = BLAKE2b-256(N minimal big-endian || E as 8 bytes big-endian || salt)
  endorsement = PSS over SHA-256 of the public key PEM text exactly
  request     = PSS over SHA-256 of Y's minimal big-endian bytes
  confirmation = PSS over SHA-256 of the 32 nonce bytes
  base key   = BLAKE2b-256 of the minimal big-endian bytes of g^(x*y) mod p

The private values x (node) and y (client) are drawn the way the group's
RandomCoprime draws them from a fixed byte stream: a full-length draw whose
first 16-byte block is re-drawn until it lies below p's first 16 bytes, read
as r, then r = r mod (p - 3) + 2, until gcd(r, p - 1) = 1.

Run `python3 vectors.py > vectors.txt` to regenerate (new keys each time).
Every field is hex. Line formats:
  client <private key PEM> <public key PEM, no final line break> <salt> <user ID>
  permissioning <private key PEM> <public key PEM> <endorsement> <SHA-256 of the client PEM>
  client_dh <stream> <Y> <SHA-256 of Y> <request signature>
  node_dh <stream> <g^x> <base key>
  nonce <nonce> <SHA-256 of the nonce> <confirmation signature>
"""
import hashlib
import math

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

P = int("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)
G = 2
PSS32 = padding.PSS(padding.MGF1(hashes.SHA256()), 32)


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def stream(label, length=4096):
    out = b""
    i = 0
    while len(out) < length:
        out += hashlib.sha512(label + i.to_bytes(4, "big")).digest()
        i += 1
    return out[:length]


def random_coprime(data, p):
    pb = minimal(p)
    size = len(minimal(p - 1))
    assert size == len(pb) >= 16
    pos = 0
    r = p - 1
    while math.gcd(r, p - 1) != 1:
        while True:
            first = data[pos:pos + 16]
            pos += 16
            if first < pb[:16]:
                break
        rest = data[pos:pos + size - 16]
        pos += size - 16
        assert pos <= len(data), "stream too short"
        r = int.from_bytes(first + rest, "big") % (p - 3) + 2
    return r


def public_pem(key):
    pem = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    return pem.rstrip(b"\n")


def private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def main():
    client = rsa.generate_private_key(65537, 2048)
    perm = rsa.generate_private_key(65537, 2048)
    pem = public_pem(client)
    salt = hashlib.sha256(b"client salt").digest()
    nums = client.public_key().public_numbers()
    uid = hashlib.blake2b(minimal(nums.n) + nums.e.to_bytes(8, "big") + salt, digest_size=32).digest()
    print("client", private_pem(client).hex(), pem.hex(), salt.hex(), uid.hex())

    endorsement = perm.sign(pem, PSS32, hashes.SHA256())
    perm.public_key().verify(endorsement, pem, PSS32, hashes.SHA256())
    print("permissioning", private_pem(perm).hex(), public_pem(perm).hex(), endorsement.hex(),
          hashlib.sha256(pem).hexdigest())

    ystream = stream(b"client y")
    y = random_coprime(ystream, P)
    Y = minimal(pow(G, y, P))
    request = client.sign(Y, PSS32, hashes.SHA256())
    print("client_dh", ystream.hex(), Y.hex(), hashlib.sha256(Y).hexdigest(), request.hex())

    xstream = stream(b"node x")
    x = random_coprime(xstream, P)
    gx = minimal(pow(G, x, P))
    base = hashlib.blake2b(minimal(pow(pow(G, y, P), x, P)), digest_size=32).digest()
    assert base == hashlib.blake2b(minimal(pow(pow(G, x, P), y, P)), digest_size=32).digest()
    print("node_dh", xstream.hex(), gx.hex(), base.hex())

    nonce = hashlib.sha256(b"registration nonce").digest()
    print("nonce", nonce.hex(), hashlib.sha256(nonce).hexdigest(), client.sign(nonce, PSS32, hashes.SHA256()).hex())


if __name__ == "__main__":
    main()
