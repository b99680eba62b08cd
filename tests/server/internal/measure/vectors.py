#!/usr/bin/env python3
"""Known-answer vectors for the JSON form of a round's measurement record.

The form is the one the network's other nodes write and read: keys in
declaration order, strings escaped as Go's encoding/json escapes them
("<", ">", "&", U+2028 and U+2029 as \\u escapes; \\b, \\f, \\n, \\r, \\t;
other control characters as \\u00XX; everything else as UTF-8), points in
time as RFC 3339 text in the local zone with up to nine fraction digits
(trailing zeros dropped), durations as integer nanoseconds, doubles in the
shortest form that reads back the same (fixed notation from 1e-6 up to
1e21, else an exponent without leading zeros), never-filled lists as null;
the indented form puts one member or element per line with one tab per
level and ": " after keys.

Everything is written here from the field values, with Python's own
string escaping and float repr, independently of the C++ writer. The
records use the zone +05:30 (the test sets TZ=IST-5:30). Run
`python3 vectors.py > vectors.txt` to regenerate.

Line formats:
  record <name> <hex of the compact JSON> <hex of the indented JSON>
  file <hex of the indented JSON array of the records "full" and "empty">
"""
import base64
import calendar
import decimal
import json

import time

OFFSET = 5 * 3600 + 30 * 60  # +05:30


class Float:
    def __init__(self, v):
        self.v = v


class Time:
    """An instant: Unix seconds and nanoseconds; NO_TIME is "never set"."""

    def __init__(self, sec, nsec=0):
        self.sec, self.nsec = sec, nsec


NO_TIME = Time(None)


def go_float(v):
    if v == 0:
        return "0"
    r = repr(v)
    if 1e-6 <= abs(v) < 1e21:
        if "e" in r or "E" in r:
            r = format(decimal.Decimal(r), "f")
        if r.endswith(".0"):
            r = r[:-2]
        return r
    mant, exp = r.split("e")
    sign = exp[0] if exp[0] in "+-" else "+"
    digits = exp.lstrip("+-").lstrip("0") or "0"
    return mant + "e" + sign + digits


def rfc3339(t):
    if t.sec is None:
        return "0001-01-01T00:00:00Z"
    days, rem = divmod(t.sec + OFFSET, 86400)
    tm = time.gmtime(days * 86400)
    text = "%04d-%02d-%02dT%02d:%02d:%02d" % (tm.tm_year, tm.tm_mon, tm.tm_mday, rem // 3600, rem // 60 % 60, rem % 60)
    if t.nsec:
        text += "." + ("%09d" % t.nsec).rstrip("0")
    return text + "+05:30"


def go_string(s):
    out = json.dumps(s, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


def encode(v, indent, level=0):
    nl = "\n" + "\t" * (level + 1) if indent else ""
    end = "\n" + "\t" * level if indent else ""
    sep = ": " if indent else ":"
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, Float):
        return go_float(v.v)
    if isinstance(v, Time):
        return go_string(rfc3339(v))
    if isinstance(v, str):
        return go_string(v)
    if isinstance(v, list):
        if not v:
            return "[]"
        return "[" + ",".join(nl + encode(x, indent, level + 1) for x in v) + end + "]"
    if isinstance(v, tuple):  # ordered members
        return "{" + ",".join(nl + go_string(k) + sep + encode(x, indent, level + 1) for k, x in v) + end + "}"
    raise TypeError(v)


def resource(start, t, alloc, avail, threads, cpu):
    return (("SystemStartTime", start), ("Time", t), ("MemAllocBytes", alloc), ("MemAvailable", avail),
            ("NumThreads", threads), ("CPUPercentage", Float(cpu)))


def record(node, num, index, ip, rid, batch, phases, res, start, end, rt, payload, dispatch):
    return (("NodeID", node), ("NumNodes", num), ("Index", index), ("IP", ip), ("RoundID", rid),
            ("BatchSize", batch), ("PhaseMetrics", phases), ("ResourceMetric", res), ("StartTime", start),
            ("EndTime", end), ("RTDurationMilli", Float(rt)), ("RTPayload", payload),
            ("DispatchDuration", dispatch))


def t(sec, nsec=0):
    return Time(sec, nsec)


def main():
    node = base64.b64encode(bytes(range(1, 33))).decode()
    base = calendar.timegm((2021, 3, 4, 5, 6, 7))
    full = record(
        node, 3, 1, "127.0.0.1:11420", 2**64 - 1, 2**32 - 1,
        [
            (("PhaseName", "PrecompGeneration"),
             ("Metrics", (("Events", [(("Tag", "Receive First Slot"), ("Timestamp", t(base, 100000000))),
                                      (("Tag", "Adapt 512 <&> \u2028\t\b\f\x01\u00e9\"\\/"), ("Timestamp", t(base + 1, 1)))]),
                          ("NodeId", node)))),
            (("PhaseName", "RealPermute"), ("Metrics", (("Events", None), ("NodeId", node)))),
        ],
        resource(t(base - 3600), t(base, 987654321), 1048576, 2**64 - 1, 37, 1e-7),
        t(base + 2), t(base + 3, 20), 123456.789, "EMPTY/ACK", 2**63 - 1)
    empty = record("", 0, 0, "", 0, 0, None, resource(NO_TIME, NO_TIME, 0, 0, 0, 0.0), NO_TIME, NO_TIME, 0.0, "", 0)
    outside = record(
        node, 2, -1, "[::1]:1", 42, 1,
        [(("PhaseName", "PrecompShare"), ("Metrics", (("Events", []), ("NodeId", node))))],
        resource(t(-1, 250000000), t(1), 0, 1, -3, 100.0),
        t(-86400 * 365, 999999999), t(calendar.timegm((2200, 6, 30, 12, 0, 0)), 5), 1e21, "", 1500000000)
    for name, r in (("full", full), ("empty", empty), ("outside", outside)):
        print("record", name, encode(r, False).encode().hex(), encode(r, True).encode().hex())
    print("file", encode([full, empty], True).encode().hex())


if __name__ == "__main__":
    main()
