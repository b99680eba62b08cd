#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
valid examples: the texts, keys, messages and records the node reads. Run it
again after changing a target's input layout; the files are committed."""
import base64
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTDATA = os.path.join(ROOT, "tests", "crypto", "signature", "testdata")

MODP2048 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


SERVER_YAML = """index: 1
logLevel: 1
node:
  id: ""
  paths:
    cert: "~/.corvane/cert.pem"
    key: "~/.corvane/key.pem"
    log: "~/.corvane/cmix-server.log"
  addresses:
    - "127.0.0.1:11420"
    - "127.0.0.1:11421"
database:
  name: "cmix_server"
  username: "cmix"
  password: ""
  addresses: ["127.0.0.1:5432", "127.0.0.1:5433"]
gateways:
  paths:
    cert: "~/.corvane/gateway-cert.pem"
  addresses: ["127.0.0.1:8440", "127.0.0.1:8441"]
permissioning:
  paths:
    cert: "~/.corvane/permissioning-cert.pem"
  address: "127.0.0.1:18000"
  registrationCode: "AAAA"
graphgen:
  defaultNumTh: 4
  mininputsize: 4
  outputsize: 4
  outputthreshold: 0.0
skipReg: true
keepBuffers: false
useGpu: false
rngScalingFactor: 10000
GatewayConnectionTimeout: 1500
groups:
  cmix:
    prime: "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    generator: "0x2"
  e2e:
    prime: "0x17"
    generator: "5"
metrics:
  log: "~/.corvane/metrics/round-*.log"
"""


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- protobuf encoding, enough for the seeds ----
def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def fv(num, n):  # varint field
    return varint(num << 3) + varint(n)


def fb(num, b):  # length-delimited field
    if isinstance(b, str):
        b = b.encode()
    return varint(num << 3 | 2) + varint(len(b)) + b


def message_types():
    text = open(os.path.join(ROOT, "proto", "mixmessages.proto")).read()
    return re.findall(r"^message (\w+)", text, re.M)


def u16(n):
    return struct.pack(">H", n)


def main():
    # duration: texts of the Go duration form.
    for i, t in enumerate(["0", "1s", "1.5h", "2h45m", "-1.5us", "300ms", "1h0m0.000000001s",
                           "9223372036.854775807s", "-9223372036854775808ns", ".777777777777777777h",
                           "1\u00b5s", "+3m"]):
        write("duration", "seed-%02d" % i, t)

    # id: identifier texts.
    node = bytes(range(1, 33))
    for i, t in enumerate([base64.b64encode(bytes(32)), base64.b64encode(node), base64.b64encode(node[:31]),
                           base64.b64encode(node + b"!"), b"", b"AAAA", b"AQIDBA==", b"AQI="]):
        write("id", "seed-%02d" % i, t)

    # config: configuration files.
    write("config", "seed-00", SERVER_YAML)
    write("config", "seed-01", "index: 0\nnode:\n  ids: [AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=]\n"
                               "  addresses: \"127.0.0.1:1 127.0.0.1:2\"\nlogLevel: 2\n")
    write("config", "seed-02", "base: &b {cert: a.pem}\nnode: {paths: *b}\ngateways: {paths: *b}\n"
                               "rngScalingFactor: 0x10\nkeepBuffers: yes\ngraphgen.outputthreshold: 0.5\n")
    write("config", "seed-03", "Node.Paths.Cert: x\nGROUPS:\n  CMix: {Prime: \"0x17\", Generator: 5}\n")

    # textform: type index, 0 for text or 1 for binary, then the form.
    types = message_types()
    ix = {t: i for i, t in enumerate(types)}
    texts = {
        "RoundInfo": 'ID:5 UpdateID:2 State:1 BatchSize:8 Topology:"AQID" Topology:"BAUG" Timestamps:1 '
                     'Timestamps:2 Errors:<Error:"x" > Signature:<Nonce:"\\001" Signature:"ab\\\\c\\"" > ',
        "NDF": 'Ndf:"{}" Signature:<Nonce:"\\001" > ',
        "Batch": 'Round:<ID:3 > FromPhase:2 slots:<Index:1 PayloadA:"\\377\\000" KMACs:"k" KMACs:"" > ',
        "BatchInfo": 'Round:<ID:7 > FromPhase:5 BatchSize:32 ',
        "AuthenticatedMessage": 'ID:"node-Gateway" Token:"\\t\\n\\r" Client:<> '
                                'Message:<type_url:"type.googleapis.com/mixmessages.Ping" > ',
        "ServerPollResponse": 'Id:"\\001" Updates:<ID:1 > BatchRequest:<ID:2 > slots:<Index:0 > ',
        "PermissioningPoll": 'Full:<Hash:"h" > LastUpdate:9 Activity:3 ',
        "Ping": '',
    }
    n = 0
    for t, text in texts.items():
        write("textform", "seed-%02d" % n, bytes([ix[t], 0]) + text.encode())
        n += 1
    binary = {
        "RoundInfo": fv(1, 5) + fv(3, 1) + fb(5, "AQID") + fb(6, varint(1) + varint(300)) + fb(8, fb(1, b"\x01")),
        "Slot": fv(1, 3) + fb(8, b"\x05") + fb(10, bytes(32)) + fb(11, b"m"),
        "Batch": fb(1, fv(1, 9)) + fv(2, 6) + fb(3, fv(1, 0)),
    }
    for t, b in binary.items():
        write("textform", "seed-%02d" % n, bytes([ix[t], 1]) + b)
        n += 1

    # any: 0 and an Any, or 1 and an AuthenticatedMessage.
    def any_of(name, value):
        return fb(1, "type.googleapis.com/mixmessages." + name) + fb(2, value)

    anys = [any_of("RoundInfo", binary["RoundInfo"]), any_of("Batch", binary["Batch"]), any_of("Ping", b""),
            any_of("NDF", fb(1, "{}")), fb(1, "mixmessages.Slot") + fb(2, binary["Slot"])]
    for i, a in enumerate(anys):
        write("any", "seed-%02d" % i, b"\x00" + a)
    write("any", "seed-%02d" % len(anys),
          b"\x01" + fb(1, "AQID-Gateway") + fb(3, bytes(32)) + fb(4, b"") + fb(5, anys[0]))

    # keys: 0 and a PEM text, or a label index (1..5) and DER.
    labels = ["RSA PRIVATE KEY", "PRIVATE KEY", "RSA PUBLIC KEY", "CERTIFICATE", "PUBLIC KEY"]
    n = 0
    for f in sorted(os.listdir(TESTDATA)):
        if not f.endswith(".pem"):
            continue
        pem = open(os.path.join(TESTDATA, f), "rb").read()
        write("keys", "seed-%02d" % n, b"\x00" + pem)
        n += 1
        for m in re.finditer(rb"-----BEGIN ([A-Z ]+)-----\n(.*?)-----END", pem, re.S):
            label = m.group(1).decode()
            if label in labels:
                write("keys", "seed-%02d" % n, bytes([labels.index(label) + 1]) + base64.b64decode(m.group(2)))
                n += 1

    # signature: the node's key (mode 0) with no changes or a few, or a
    # peer's key (mode 1) with a known signature.
    write("signature", "seed-00", b"\x00\x00\x00" + b"a round")
    write("signature", "seed-01", b"\x00\x01\x02\x05\x01" + b"an NDF")
    write("signature", "seed-02", b"\x00\x02\x00" + b"a token")
    vectors = json.load(open(os.path.join(TESTDATA, "vectors.json")))
    hashes = {"SHA256": 0, "SHA512": 1, "BLAKE2b_256": 2, "BLAKE2b-256": 2}
    n = 3
    for v in vectors.get("pss", []):
        if v.get("hash") not in hashes:
            continue
        pem = open(os.path.join(TESTDATA, v["key"]), "rb").read()
        pub = pem_public_der(pem)
        if pub is None:
            continue
        sig = bytes.fromhex(v["signature"])
        digest = bytes.fromhex(v["digest"])
        write("signature", "seed-%02d" % n,
              bytes([1, hashes[v["hash"]]]) + u16(len(pub)) + pub + u16(len(sig)) + sig + digest)
        n += 1

    # group: 0 and group JSON, or 1, a base and integer text.
    write("group", "seed-00", b"\x00" + b'{"gen":"5","prime":"17"}')
    write("group", "seed-01", b"\x00" + json.dumps({"gen": "2", "prime": "%x" % MODP2048},
                                                  separators=(",", ":")).encode())
    write("group", "seed-02", b"\x00" + b'{"prime":"FFFF","gen":"0x02","extra":"x"}')
    for i, (base, text) in enumerate([(16, "ff"), (10, "-123"), (0, "0x1f"), (36, "zz"), (0, "017"),
                                      (2, "1011"), (16, "%x" % MODP2048), (10, "00012345678901234")]):
        write("group", "seed-%02d" % (i + 3), bytes([1, base]) + text.encode())

    # measure: the record kind and its JSON.
    ts = "2021-03-04T10:36:07.1+05:30"
    metric = {"Tag": "Receive First Slot", "Timestamp": ts}
    metrics = {"Events": [metric, {"Tag": "Adapt 512", "Timestamp": "2021-03-04T10:36:08Z"}], "NodeId": "AQID"}
    resource = {"SystemStartTime": ts, "Time": "2021-03-04T10:36:00.987654321+05:30", "MemAllocBytes": 1048576,
                "MemAvailable": 18446744073709551615, "NumThreads": 12, "CPUPercentage": 12.5}
    rnd = {"NodeID": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "NumNodes": 3, "Index": 1,
           "IP": "127.0.0.1:11420", "RoundID": 42, "BatchSize": 32,
           "PhaseMetrics": [{"PhaseName": "PrecompGeneration", "Metrics": metrics},
                            {"PhaseName": "PrecompShare", "Metrics": {"Events": None, "NodeId": ""}}],
           "ResourceMetric": resource, "StartTime": ts, "EndTime": "2021-03-04T10:36:09.00000002+05:30",
           "RTDurationMilli": 1.25, "RTPayload": "\u003cping\u003e", "DispatchDuration": 1500000000}
    for i, (kind, rec) in enumerate([(0, metric), (1, metrics), (2, resource), (3, rnd), (4, rnd), (5, [rnd, rnd]),
                                     (1, {"Events": None})]):
        write("measure", "seed-%02d" % i, bytes([kind]) + json.dumps(rec).encode())

    # streams: kind, index, nine fields (length and bytes), KMAC count and
    # KMACs. Fields in order: EncryptedPayloadAKeys, EncryptedPayloadBKeys,
    # PartialPayloadACypherText, PartialPayloadBCypherText,
    # PartialRoundPublicCypherKey, SenderID, PayloadA, PayloadB, Salt.
    def field(b):
        return bytes([len(b)]) + b

    elem = (MODP2048 // 3).to_bytes(256, "big")
    small = b"\x05"
    n = 0
    for kind in range(9):
        for index in (0, 3):
            fields = [small, b"\x07", small, b"\x02", b"\x03", bytes(range(32)), small, b"\x09", bytes(32)]
            body = b"".join(field(f) for f in fields)
            write("streams", "seed-%02d" % n, bytes([kind, index]) + body + b"\x02" + field(b"kmac-1") + field(b""))
            n += 1
        # full-width elements (selector 204 reads 256 bytes)
        write("streams", "seed-%02d" % n, bytes([kind, 1]) + (b"\xcc" + elem) * 5 + field(bytes(32)) +
              (b"\xcc" + elem) * 2 + field(bytes(32)) + b"\x00")
        n += 1

    # ndf: the document texts of the reader's own vectors (marshal inputs
    # and DecodeNDF texts).
    n = 0
    for line in open(os.path.join(ROOT, "tests", "primitives", "ndf", "vectors.txt")):
        parts = line.split()
        if len(parts) >= 3 and parts[0] in ("marshal", "decode"):
            write("ndf", "seed-%02d" % n, bytes.fromhex(parts[2]))
            n += 1

    # roundupdate: records of a mode byte (0 as given, 1 signed by another
    # key, 2 signed by the permissioning key) and a RoundInfo encoding.
    topo = fb(5, base64.b64encode(bytes([1] * 32)).decode())

    def rinfo(rid, upd, state=1):
        return fv(1, rid) + fv(2, upd) + fv(3, state) + fv(4, 4) + topo + fv(6, 1577934245)

    def rec(mode, body):
        return bytes([mode]) + u16(len(body)) + body

    for i, recs in enumerate([
            [(2, rinfo(1, 1))],
            [(2, rinfo(1, 1)), (2, rinfo(1, 2, 2)), (2, rinfo(2, 3))],
            [(2, rinfo(5, 7)), (2, rinfo(5, 6)), (2, rinfo(5, 7))],
            [(0, rinfo(1, 1)), (1, rinfo(1, 1)), (2, rinfo(1, 1))],
            [(0, rinfo(3, 4) + fb(8, fb(1, b"nonce") + fb(2, bytes(128))))],
            [(2, rinfo(2, 10)), (2, rinfo(2, 9)), (2, rinfo(3, 9))],
            [(2, fv(1, 2 ** 63) + fv(2, 1)), (2, fv(1, 1) + fv(2, 2 ** 64 - 1))]]):
        write("roundupdate", "seed-%02d" % i, b"".join(rec(m, b) for m, b in recs))

    # headers: a "batchinfo" (0) or "auth" (1) header in the compact text form.
    for i, t in enumerate([
            b"\x00Round: <ID: 3 UpdateID: 7 State: 2 BatchSize: 4 Topology: \"AQ==\" > FromPhase: 2 BatchSize: 4 ",
            b"\x00Round: <ID: 1 > ",
            b"\x00",
            b"\x01ID: \"node-1\" Signature: \"\\001\\002\" Token: \"tok\" ",
            b"\x01ID: \"a\" Client: <Salt: \"\\000\" PublicKey: \"k\" > ",
            b"\x01Message: <[type.googleapis.com/mixmessages.Ping]: < > > "]):
        write("headers", "seed-%02d" % i, t)

    # endpoints: a method index (the target's table order) and the request's
    # wire bytes: an AuthenticatedMessage around the method's type, or a
    # bare Ping for AskOnline (13) and RequestToken (14).
    def env(name, value, token=b""):
        return fb(1, "node-0") + (fb(3, token) if token else b"") + fb(5, any_of(name, value))

    sig = lambda b: fb(2, b)
    endpoint_seeds = [
        (0, env("RoundInfo", binary["RoundInfo"])),
        (1, env("Batch", binary["Batch"])),
        (2, env("RoundInfo", fv(1, 9))),
        (3, env("Batch", binary["Batch"] + fb(3, binary["Slot"]))),
        (4, fb(1, "node-0")),
        (5, env("RoundPublicKey", fb(1, fv(1, 2)) + fb(2, b"\x05"))),
        (6, env("NonceRequest", fb(1, b"salt") + fb(2, "-----BEGIN RSA PUBLIC KEY-----") + fb(3, sig(b"s1")) +
                fb(4, b"\x02") + fb(5, sig(b"s2")))),
        (7, env("RequestRegistrationConfirmation", fb(1, bytes(32)) + fb(2, sig(b"n")))),
        (8, env("Batch", fb(1, fv(1, 4)) + fb(3, binary["Slot"]))),
        (8, env("Batch", fb(3, binary["Slot"]))),
        (9, b""),
        (10, env("RoundInfo", fv(1, 1))),
        (11, env("ServerPoll", b"")),
        (12, env("RoundTripPing", fb(1, any_of("Ack", b"")) + fb(2, binary["RoundInfo"]))),
        (13, b""),
        (14, b""),
        (15, env("AssignToken", fb(1, bytes(32)))),
        (3, env("RoundInfo", binary["RoundInfo"])),
        (3, b"\xff\xff"),
    ]
    for i, (method, body) in enumerate(endpoint_seeds):
        write("endpoints", "seed-%02d" % i, bytes([method]) + body)

    # startup: for RegisterNode, PollNdf and Poll a status code, a status
    # text (one length byte) and the answer's bytes (two length bytes).
    def answer(code, text, body):
        text = text.encode() if isinstance(text, str) else text
        return bytes([code, len(text)]) + text + struct.pack(">H", len(body)) + body

    ndf_text = fb(1, '{"Timestamp":"2019-06-04T20:48:48-07:00","nodes":[]}\nc2ln')
    startup_seeds = [
        answer(0, "", b"") + answer(0, "", ndf_text) + answer(0, "", fb(1, ndf_text)),
        answer(0, "", fb(1, "registered")) + answer(0, "", b"") + answer(0, "", b""),
        answer(2, "Node registration failed", b"") +
        answer(2, "Permissioning server does not have an ndf to give", b"") + answer(14, "unavailable", b""),
        answer(13, "internal", b"") + answer(5, "not found", b"") + answer(0, "", b"\xff"),
    ]
    for i, body in enumerate(startup_seeds):
        write("startup", "seed-%02d" % i, body)

    # realtimebatch: sender (and activity), round and topology choices, the round's batch
    # size and FromPhase fields, the slot count (only for batches that do
    # not reach the decrypt phase, which always get the round's 10), then
    # the slots: a flag byte (sender kind in bits 0-1, the correct KMAC in
    # bit 2, extra KMACs in bits 3-4, another field in bit 5), the sender
    # (raw kinds only), the salt, both payloads (two length bytes each),
    # the KMACs, the Index field.
    prime = MODP2048.to_bytes(256, "big")

    def slot(flags, salt=b"s" * 32, a=b"\x02", b=b"\x03", sender=b"", kmacs=(), index=0, extra=b""):
        out = bytes([flags | (len(kmacs) << 3) | (0x20 if extra else 0)])
        if flags & 3 >= 2:
            out += sender.ljust(32, b"\0")[:32]
        out += salt + u16(len(a)) + a + u16(len(b)) + b
        for k in kmacs:
            out += bytes([len(k)]) + k
        out += struct.pack(">I", index)
        if extra:
            out += bytes([len(extra)]) + extra
        return out

    def batch(who, which, topo, slots, count=None, tail=b""):
        out = bytes([who, which]) + tail + bytes([topo])
        out += struct.pack(">II", 10, 5)
        if count is not None:
            out += bytes([count])
        return out + b"".join(slots)

    valid = [slot(4, salt=bytes([i]) * 32, a=bytes([i + 1]) * 40, b=bytes([i + 7]) * 3, index=9 - i)
             for i in range(10)]
    mixed = [
        slot(0, kmacs=[b"\x11" * 32]),
        slot(1, kmacs=[b"\x12" * 32, b"\x13" * 32]),
        slot(2, sender=b"unknown sender"),
        slot(3, sender=b"\x7f" * 32, a=b"\x00\x00\x05", b=b"\x00\x00"),
        slot(0, a=prime[:-1] + b"\x00", b=b"\x01"),
        slot(4, kmacs=[b"\x14" * 32], extra=b"ignored"),
        slot(1, a=b"\xff" * 255, b=b"\x80" + b"\x00" * 200),
        slot(2, sender=b"", index=0xFFFFFFFF),
        slot(0, salt=b"\x00" * 32),
        slot(4, salt=b"\xff" * 32, a=b"\x01", b=b"\x01"),
    ]
    few = [slot(0), slot(1), slot(4)]
    batch_seeds = [
        batch(0, 0, 0, valid),
        batch(1, 1, 1, mixed),
        batch(4, 0, 0, few, count=3),
        batch(5, 0, 0, few, count=3),
        batch(6, 0, 0, few, count=3),
        batch(7, 0, 0, [], count=0),
        batch(0, 5, 0, few * 2, count=6),
        batch(0, 6, 0, few, count=3, tail=struct.pack(">I", 99)),
        batch(0, 7, 0, few, count=3),
        batch(0, 0, 3, few, count=3),
        batch(0, 0, 4, [], count=0),
        batch(0, 0, 5, few, count=3),
        batch(0, 0, 6, few, count=3),
        batch(0, 0, 7 + 8, [slot(2)], count=1),
    ]
    # The topology from the input: three texts, the held ones but the
    # first of them not a node identifier.
    batch_seeds[-1] = (bytes([0, 0, 7, 3, 4]) + b"!!!!" + bytes([4]) + b"AAAA" + bytes([0]) +
                       struct.pack(">II", 10, 5) + bytes([1]) + slot(2))
    # The node in STANDBY and in COMPLETED (the sender byte's upper bits).
    batch_seeds.append(batch(6 << 3, 0, 0, few, count=3))
    batch_seeds.append(batch(7 << 3, 0, 0, few, count=3))
    for i, body in enumerate(batch_seeds):
        write("realtimebatch", "seed-%02d" % i, body)


def pem_public_der(pem):
    """The PKCS #1 DER of the public half of a private key PEM, or None."""
    from cryptography.hazmat.primitives import serialization
    try:
        key = serialization.load_pem_private_key(pem, password=None)
    except ValueError:
        return None
    return key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)


if __name__ == "__main__":
    main()
