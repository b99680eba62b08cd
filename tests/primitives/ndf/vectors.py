#!/usr/bin/env python3
"""Known-answer vectors for the network definition document: its JSON form,
hash, canonical bytes, partial form, document texts with a signature line,
and a signed NDF message.

Everything is computed here with Python's own json, base64, hashlib and the
`cryptography` package, independently of the C++ code. The JSON form is
written by the rules the network fixes (member order, escapes, Base64, RFC
3339 with the zone kept, null for absent lists and byte strings); the
canonical bytes by the 15-byte time form and the field order; the signed
text by the compact single-line text form of an NDF message.

Run `python3 vectors.py > vectors.txt` to regenerate (the signature line of
the signed message changes, as PSS draws a fresh salt).

Line formats (every field hex encoded):
  marshal <name> <input json> <json form> <sha256> <canonical bytes> <partial json form>
  decode <name> <document text> <signature bytes> <json form of the document>
  signed <name> <Ndf bytes> <nonce> <signature> <json form of the document>
  group <group json> <prime hex> <generator hex>
"""
import base64
import datetime
import hashlib
import json
import os
import re

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "..", "crypto", "signature", "testdata")


# ---- reading (the shape of the document, key case folded) ----

def fold(k):
    return k.lower()


def get(obj, key):
    """The value of the last member matching `key` without regard to case."""
    found = None
    for k, v in obj:
        if fold(k) == key.lower():
            found = (v,)
    return found


def get_all(obj, key):
    """The values of every member matching `key`, in order: objects given
    twice are applied one after the other."""
    return [v for k, v in obj if fold(k) == key.lower() and v is not None]


def pairs_hook(p):
    return p  # keep members as an ordered list of pairs


def read_bytes(v):
    if v is None:
        return None
    if isinstance(v, str):
        return base64.b64decode(v, validate=True)
    return bytes(v)


def read_doc(text):
    obj = json.loads(text, object_pairs_hook=pairs_hook)
    doc = {"Timestamp": None, "Gateways": None, "Nodes": None,
           "Registration": ["", ""], "Notification": ["", ""], "Udb": None,
           "E2e": ["", "", ""], "Cmix": ["", "", ""]}
    ts = get(obj, "Timestamp")
    if ts and ts[0] is not None:
        doc["Timestamp"] = ts[0]

    def endpoint(v, into):
        for key, i in (("Address", 0), ("Tls_certificate", 1)):
            x = get(v, key)
            if x and x[0] is not None:
                into[i] = x[0]
        return into

    g = get(obj, "Gateways")
    if g and g[0] is not None:
        doc["Gateways"] = [endpoint(e, ["", ""]) for e in g[0]]
    n = get(obj, "Nodes")
    if n and n[0] is not None:
        nodes = []
        for e in n[0]:
            node = [None, "", ""]
            x = get(e, "Id")
            if x:
                node[0] = read_bytes(x[0])
            for key, i in (("Address", 1), ("Tls_certificate", 2)):
                y = get(e, key)
                if y and y[0] is not None:
                    node[i] = y[0]
            nodes.append(node)
        doc["Nodes"] = nodes
    for name in ("Registration", "Notification"):
        for x in get_all(obj, name):
            endpoint(x, doc[name])
    for u in get_all(obj, "Udb"):
        x = get(u, "Id")
        if x:
            doc["Udb"] = read_bytes(x[0])
    for name in ("E2e", "Cmix"):
        for x in get_all(obj, name):
            for key, i in (("Prime", 0), ("Small_prime", 1), ("Generator", 2)):
                y = get(x, key)
                if y and y[0] is not None:
                    doc[name][i] = y[0]
    return doc


# ---- the time text and its binary form ----

TIME_RE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$")


def parse_time(text):
    """(civil fields, nanoseconds, offset seconds or None for Z)"""
    if text is None:
        return (1, 1, 1, 0, 0, 0), 0, None
    m = TIME_RE.match(text)
    assert m, text
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = (m.group(7) or "")[:9].ljust(9, "0")
    zone = m.group(8)
    off = None
    if zone != "Z":
        off = (int(zone[1:3]) * 60 + int(zone[4:6])) * 60
        if zone[0] == "-":
            off = -off
    return (y, mo, d, h, mi, s), int(frac), off


def time_text(t):
    (y, mo, d, h, mi, s), ns, off = t
    out = "%04d-%02d-%02dT%02d:%02d:%02d" % (y, mo, d, h, mi, s)
    if ns:
        out += "." + ("%09d" % ns).rstrip("0")
    if not off:
        return out + "Z"
    sign = "-" if off < 0 else "+"
    a = abs(off) // 60
    return out + "%s%02d:%02d" % (sign, a // 60, a % 60)


def time_binary(t):
    (y, mo, d, h, mi, s), ns, off = t
    days = datetime.date(y, mo, d).toordinal() - 1  # days since 0001-01-01
    secs = days * 86400 + h * 3600 + mi * 60 + s - (off or 0)
    zone = 0xFFFF if off is None else (off // 60) & 0xFFFF
    return bytes([1]) + secs.to_bytes(8, "big", signed=True) + ns.to_bytes(4, "big") + zone.to_bytes(2, "big")


# ---- writing the JSON form ----

def quote(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif c < 0x20 or ch in "<>&":
            out.append("\\u%04x" % c)
        elif c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def b64(b):
    return "null" if b is None else quote(base64.b64encode(b).decode())


def endpoint_json(e):
    return '{"Address":%s,"Tls_certificate":%s}' % (quote(e[0]), quote(e[1]))


def group_json(g):
    return '{"Prime":%s,"Small_prime":%s,"Generator":%s}' % (quote(g[0]), quote(g[1]), quote(g[2]))


def marshal(doc):
    parts = ['"Timestamp":' + quote(time_text(parse_time(doc["Timestamp"])))]
    if doc["Gateways"] is None:
        parts.append('"Gateways":null')
    else:
        parts.append('"Gateways":[' + ",".join(endpoint_json(g) for g in doc["Gateways"]) + "]")
    if doc["Nodes"] is None:
        parts.append('"Nodes":null')
    else:
        parts.append('"Nodes":[' + ",".join(
            '{"Id":%s,"Address":%s,"Tls_certificate":%s}' % (b64(n[0]), quote(n[1]), quote(n[2]))
            for n in doc["Nodes"]) + "]")
    parts.append('"Registration":' + endpoint_json(doc["Registration"]))
    parts.append('"Notification":' + endpoint_json(doc["Notification"]))
    parts.append('"Udb":{"Id":%s}' % b64(doc["Udb"]))
    parts.append('"E2e":' + group_json(doc["E2e"]))
    parts.append('"Cmix":' + group_json(doc["Cmix"]))
    return ("{" + ",".join(parts) + "}").encode()


def serialize(doc):
    out = time_binary(parse_time(doc["Timestamp"]))
    for g in doc["Gateways"] or []:
        out += g[0].encode() + g[1].encode()
    for n in doc["Nodes"] or []:
        out += (n[0] or b"") + n[1].encode() + n[2].encode()
    out += doc["Registration"][0].encode() + doc["Registration"][1].encode()
    out += doc["Udb"] or b""
    for name in ("E2e", "Cmix"):
        p, q, g = doc[name]
        out += p.encode() + g.encode() + q.encode()
    return out


def strip(doc):
    out = dict(doc)
    if doc["Nodes"] is not None:
        out["Nodes"] = [[n[0], "", ""] for n in doc["Nodes"]]
    return out


# ---- the documents ----

CERT = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUb3Jr\n-----END CERTIFICATE-----\n"
MODP_HEAD = ("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
             "29024E088A67CC74020BBEA63B139B22514A08798E3404DD")


def node_id(i):
    return hashlib.sha256(b"ndf node %d" % i).digest()


def full_doc_text():
    """A document written as another writer might: lower-case and odd-case
    keys, blanks and line breaks, identifiers as number arrays and Base64,
    unknown keys, a zone offset and a fraction with trailing zeros."""
    nodes = []
    gateways = []
    for i in range(3):
        nodes.append('{"id": %s, "ADDRESS": "10.0.0.%d:11420", "tls_Certificate": %s, "extra": [1, {"a": null}]}'
                     % (json.dumps(list(node_id(i))) if i != 1 else json.dumps(base64.b64encode(node_id(i)).decode()),
                        i + 1, json.dumps(CERT)))
        gateways.append('{"address": "gw-%d.example:8443", "Tls_certificate": %s}' % (i, json.dumps(CERT)))
    return ('{\n  "timestamp": "2019-06-04T20:48:48.120000000-07:00",\n'
            '  "gateways": [' + ", ".join(gateways) + '],\n'
            '  "nodes": [' + ",\n    ".join(nodes) + '],\n'
            '  "registration": {"Address": "perm.example:18000", "Tls_certificate": %s},\n'
            '  "Notification": {"Address": "a<b>&c \\u0008\\u000c\\u0001 caf\\u00e9 \\u2028\\u2029 \\"q\\" \\\\ /",'
            ' "Tls_certificate": ""},\n'
            '  "udb": {"ID": [0, 1, 2, 255]},\n'
            '  "E2E": {"prime": "0x%s\\n  %s", "small_prime": "", "GENERATOR": "2"},\n'
            '  "cmix": {"Prime": "%s", "Small_Prime": "7FFFFFFF", "Generator": "02"},\n'
            '  "Unknown": {"deep": [[[]]]}\n}' % (json.dumps(CERT), MODP_HEAD[:48], MODP_HEAD[48:], MODP_HEAD))


DOCS = [
    ("full", full_doc_text()),
    ("absent", "{}"),
    ("null", "null"),
    ("empty-lists", '{"Timestamp":"2020-01-02T03:04:05Z","Gateways":[],"Nodes":[],"Udb":{"Id":""}}'),
    ("nulls", '{"Timestamp":null,"Gateways":null,"Nodes":[{"Id":null,"Address":null},{"Id":[]}],'
              '"Udb":null,"Cmix":null}'),
    ("zero-offset", '{"Timestamp":"2021-03-04T05:06:07.000000001+00:00"}'),
    ("worked-example", '{"Timestamp":"2019-06-04T20:48:48-07:00"}'),
    ("half-hour-east", '{"Timestamp":"0001-01-01T05:30:00.5+05:30","Nodes":[{"Id":"AQID"}]}'),
    ("late", '{"Timestamp":"9999-12-31T23:59:59.999999999-23:59"}'),
    ("repeated-keys", '{"Nodes":[{"Id":[1]}],"nodes":[{"Id":[2]},{"Id":[3]}],'
                      '"Registration":{"Address":"first"},"registration":{"Tls_certificate":"second"}}'),
]


def signed_message(text, nonce, key):
    """The compact text of NDF{Ndf: text, Signature{Nonce: nonce}} and its
    RSASSA-PSS signature (SHA-256, salt 32)."""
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
    compact = "Ndf:%s Signature:<Nonce:%s > " % (esc(text), esc(nonce))
    digest = hashlib.sha256(compact.encode()).digest()
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
    sig = key.sign(digest, pss, utils.Prehashed(hashes.SHA256()))
    key.public_key().verify(sig, digest, pss, utils.Prehashed(hashes.SHA256()))
    return sig


def hexs(s):
    if isinstance(s, str):
        s = s.encode()
    return s.hex() if s else "-"


def main():
    for name, text in DOCS:
        doc = read_doc(text) if text != "null" else read_doc("{}")
        m = marshal(doc)
        print("marshal", name, hexs(text), hexs(m), hashlib.sha256(m).hexdigest(), hexs(serialize(doc)),
              hexs(marshal(strip(doc))))

    # Document texts: the JSON, then a signature line; blank lines,
    # trailing blanks and CR LF line ends around them.
    body = marshal(read_doc(full_doc_text())).decode()
    pretty = json.dumps(json.loads(body), indent="\t")  # another layout of the same document
    sig1 = hashlib.sha512(b"first signature").digest()
    sig2 = hashlib.sha256(b"second signature").digest()
    texts = [
        ("json-blank-sig", pretty + "\n\n" + base64.b64encode(sig1).decode() + "\n", sig1, body),
        ("first-line-wins", pretty + "\n" + base64.b64encode(sig1).decode() + "  \n\n"
         + base64.b64encode(sig2).decode(), sig1, body),
        ("crlf", pretty.replace("\n", "\r\n") + "\r\n" + base64.b64encode(sig2).decode() + "\r\n", sig2, body),
        ("no-signature", body + "\n\n", b"", body),
        ("no-closing-line", "null\n" + base64.b64encode(sig2).decode(), base64.b64decode("null"),
         marshal(read_doc("{}")).decode()),
    ]
    for name, text, sig, want in texts:
        print("decode", name, hexs(text), hexs(sig), hexs(want))

    key = serialization.load_pem_private_key(open(os.path.join(KEYS, "rsa_pkcs1.pem"), "rb").read(), None)
    for name, text, nonce in [
        ("with-sig-line", (body + "\n" + base64.b64encode(sig2).decode()).encode(), bytes(range(16))),
        ("bare", marshal(read_doc('{"Timestamp":"2020-01-02T03:04:05Z"}')), b"\x01"),
        ("not-a-document", b'{"Nodes":1}', b"\x02\x00\xff\"\\"),
    ]:
        sig = signed_message(text, nonce, key)
        doc_json = b"" if name == "not-a-document" else marshal(read_doc(text.decode().split("\n")[0]))
        print("signed", name, hexs(text), hexs(nonce), hexs(sig), hexs(doc_json))

    for g in ['{"Prime":"17","Small_prime":"","Generator":"5"}',
              '{"prime":"0x%s\\n%s","Generator":"0x02"}' % (MODP_HEAD[:48], MODP_HEAD[48:]),
              '{"Prime":"%s","Generator":"2"}' % ":".join(MODP_HEAD[i:i + 2] for i in range(0, 96, 2))]:
        obj = json.loads(g)
        p = [v for k, v in obj.items() if k.lower() == "prime"][0]
        gen = [v for k, v in obj.items() if k.lower() == "generator"][0]
        def num(t):
            t = re.sub("[^a-zA-Z0-9]+", "", t)
            if len(t) > 2 and t.startswith("0x"):
                t = t[2:]
            return "%x" % int(t, 16)
        print("group", hexs(g), num(p), num(gen))


if __name__ == "__main__":
    main()
