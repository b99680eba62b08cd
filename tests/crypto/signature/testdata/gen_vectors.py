#!/usr/bin/env python3
"""Makes the key, certificate and known-answer fixtures of the signature,
tls and registration tests, independently of the C++ code: keys and
certificates with the `cryptography` package, RSASSA-PSS by hand from RFC
8017 with Python integers (checked against `cryptography` for SHA-256), the
user identifier and base key with hashlib's BLAKE2b-256.

Run from this directory: python3 gen_vectors.py (overwrites the files)."""
import datetime
import hashlib
import json
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def pkcs1_private(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def pkcs8_private(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def pkcs1_public(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)


def self_signed(key, name, algorithm):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime(2024, 1, 1)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
               .public_key(key.public_key()).serial_number(1000)
               .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=365 * 30))
               .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True))
    return builder.sign(key, algorithm).public_bytes(serialization.Encoding.PEM)


# ---- RSASSA-PSS, RFC 8017 section 9.1, over any hashlib constructor ----

def H(name, data):
    if name == "BLAKE2b_256":
        return hashlib.blake2b(data, digest_size=32).digest()
    return hashlib.new(name.lower(), data).digest()


def mgf1(name, seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += H(name, seed + counter.to_bytes(4, "big"))
        counter += 1
    return out[:length]


def pss_sign(key, name, m_hash, salt):
    numbers = key.private_numbers()
    n, d = numbers.public_numbers.n, numbers.d
    mod_bits = n.bit_length()
    em_bits = mod_bits - 1
    em_len = (em_bits + 7) // 8
    h_len = len(m_hash)
    assert em_len >= h_len + len(salt) + 2
    h = H(name, b"\x00" * 8 + m_hash + salt)
    db = b"\x00" * (em_len - len(salt) - h_len - 2) + b"\x01" + salt
    masked = bytes(a ^ b for a, b in zip(db, mgf1(name, h, em_len - h_len - 1)))
    masked = bytes([masked[0] & (0xFF >> (8 * em_len - em_bits))]) + masked[1:]
    em = masked + h + b"\xbc"
    k = (mod_bits + 7) // 8
    return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")


def main():
    key = rsa.generate_private_key(65537, 2048)
    other = rsa.generate_private_key(65537, 2048)
    odd = rsa.generate_private_key(65537, 2049)  # modulus one bit over a byte boundary
    eckey = ec.generate_private_key(ec.SECP256R1())

    write("rsa_pkcs1.pem", pkcs1_private(key))
    write("rsa_pkcs8.pem", pkcs8_private(key))
    write("rsa_public.pem", pkcs1_public(key))
    write("other_public.pem", pkcs1_public(other))
    write("odd_pkcs1.pem", pkcs1_private(odd))
    write("ec_pkcs8.pem", pkcs8_private(eckey))
    rsa_cert = self_signed(key, "node.corvane.test", hashes.SHA256())
    other_cert = self_signed(other, "other.corvane.test", hashes.SHA256())
    write("rsa_cert.pem", rsa_cert)
    write("other_cert.pem", other_cert)
    write("ec_cert.pem", self_signed(eckey, "ec.corvane.test", hashes.SHA256()))
    write("cert_then_public.pem", rsa_cert + pkcs1_public(other))
    write("two_certs.pem", rsa_cert + other_cert)

    vectors = {"pss": [], "signed": []}
    message = b"corvane test message"
    for kname, k in (("rsa_pkcs1.pem", key), ("odd_pkcs1.pem", odd)):
        for hname in ("SHA256", "SHA512", "BLAKE2b_256"):
            digest = H(hname, message)
            salt = hashlib.sha512(kname.encode() + hname.encode()).digest()[: len(digest)]
            sig = pss_sign(k, hname, digest, salt)
            if hname != "BLAKE2b_256":
                alg = hashes.SHA256() if hname == "SHA256" else hashes.SHA512()
                k.public_key().verify(sig, digest, padding.PSS(padding.MGF1(alg), len(salt)),
                                      __import__("cryptography.hazmat.primitives.asymmetric.utils",
                                                 fromlist=["Prehashed"]).Prehashed(alg))
            vectors["pss"].append({"key": kname, "hash": hname, "digest": digest.hex(),
                                   "salt": salt.hex(), "signature": sig.hex()})

    # Signed wire messages: the compact text written out by hand from the
    # rules, signed with SHA-256 PSS (salt 32) by `cryptography`.
    pss32 = padding.PSS(padding.MGF1(hashes.SHA256()), 32)
    signed = [
        # NDF{Ndf: {"a":1}, Signature{Nonce: 01 02}}
        {"type": "NDF", "ndf": b'{"a":1}'.hex(), "nonce": "0102",
         "text": 'Ndf:"{\\"a\\":1}" Signature:<Nonce:"\\001\\002" > '},
        # RoundInfo{ID 7, UpdateID 9, State 1, BatchSize 4, Topology [n1, n2],
        #           Timestamps [1, 0, 3], Signature{Nonce: "nonce\t"}}
        {"type": "RoundInfo", "nonce": b"nonce\t".hex(),
         "text": 'ID:7 UpdateID:9 State:1 BatchSize:4 Topology:"n1" Topology:"n2" '
                 'Timestamps:1 Timestamps:0 Timestamps:3 Signature:<Nonce:"nonce\\t" > '},
    ]
    for s in signed:
        s["signature"] = key.sign(s["text"].encode(), pss32, hashes.SHA256()).hex()
        vectors["signed"].append(s)

    # GenUserID: BLAKE2b-256(N bytes || E as 8 bytes big-endian || salt).
    n = key.public_key().public_numbers().n
    e = key.public_key().public_numbers().e
    salt = bytes(range(32))
    uid = hashlib.blake2b(n.to_bytes((n.bit_length() + 7) // 8, "big") + e.to_bytes(8, "big") + salt,
                          digest_size=32).digest()
    vectors["userid"] = {"key": "rsa_public.pem", "salt": salt.hex(), "id": uid.hex()}

    # Session and base keys in the RFC 3526 2048-bit group.
    p = int("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)
    x = int.from_bytes(hashlib.sha256(b"own private value").digest(), "big")
    y_peer = pow(2, int.from_bytes(hashlib.sha256(b"peer private value").digest(), "big"), p)
    session = pow(y_peer, x, p)
    base = hashlib.blake2b(session.to_bytes((session.bit_length() + 7) // 8, "big"), digest_size=32).digest()
    vectors["dh"] = {"peer": format(y_peer, "x"), "own": format(x, "x"), "session": format(session, "x"),
                     "base": base.hex()}

    write("vectors.json", (json.dumps(vectors, indent=1) + "\n").encode())


if __name__ == "__main__":
    main()
