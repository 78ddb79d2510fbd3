"""Writes property-list fixtures for the osx and plist tests.

Reads a JSON array of jobs on standard input; each job writes one file at
"path" (its folders are made):

  {"path": P, "kind": "plistlib", "form": "xml" | "binary", "value": V}
      V written by Python's plistlib, independent of the reader under test.
  {"path": P, "kind": "objects", "objects": [...], "top": 0,
   "ref_size": 1, "offset_size": 1, "expect": V}
      A binary list assembled object by object, so that reference and offset
      widths and damaged structures can be chosen. When "expect" is given,
      plistlib must read the file back as V, which proves the file means what
      the test claims.

V is JSON, with {"$data": "<hex>"} for data and {"$date": "<ISO 8601>"} for dates.
Objects: ["int", value, size], ["real", value, 4 | 8], ["true"], ["false"],
["ascii", text], ["utf16", text], ["data", hex], ["date", seconds],
["array", [refs]], ["dict", [key refs], [value refs]], ["raw", hex].
"""

import datetime
import json
import os
import plistlib
import struct
import sys


def decode(value):
    if isinstance(value, dict):
        if len(value) == 1 and "$data" in value:
            return bytes.fromhex(value["$data"])
        if len(value) == 1 and "$date" in value:
            return datetime.datetime.fromisoformat(value["$date"])
        return {k: decode(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode(v) for v in value]
    return value


def marker(kind, count):
    if count < 15:
        return bytes([kind << 4 | count])
    for power, size in enumerate((1, 2, 4, 8)):
        if count < 1 << (8 * size):
            return bytes([kind << 4 | 0xF, 0x10 | power]) + count.to_bytes(size, "big")
    raise ValueError(count)


def encode(obj, ref_size):
    kind = obj[0]
    refs = lambda rs: b"".join(r.to_bytes(ref_size, "big") for r in rs)
    if kind == "int":
        value, size = obj[1], obj[2]
        power = {1: 0, 2: 1, 4: 2, 8: 3, 16: 4}[size]
        return bytes([0x10 | power]) + value.to_bytes(size, "big", signed=size >= 8)
    if kind == "real":
        return (b"\x22" + struct.pack(">f", obj[1])) if obj[2] == 4 else (b"\x23" + struct.pack(">d", obj[1]))
    if kind == "true":
        return b"\x09"
    if kind == "false":
        return b"\x08"
    if kind == "ascii":
        text = obj[1].encode("ascii")
        return marker(0x5, len(text)) + text
    if kind == "utf16":
        text = obj[1].encode("utf-16-be", "surrogatepass")
        return marker(0x6, len(text) // 2) + text
    if kind == "data":
        data = bytes.fromhex(obj[1])
        return marker(0x4, len(data)) + data
    if kind == "date":
        return b"\x33" + struct.pack(">d", obj[1])
    if kind == "array":
        return marker(0xA, len(obj[1])) + refs(obj[1])
    if kind == "dict":
        return marker(0xD, len(obj[1])) + refs(obj[1]) + refs(obj[2])
    if kind == "raw":
        return bytes.fromhex(obj[1])
    raise ValueError(kind)


def assemble(job):
    ref_size, offset_size = job.get("ref_size", 1), job.get("offset_size", 1)
    out = bytearray(b"bplist00")
    offsets = []
    for obj in job["objects"]:
        offsets.append(len(out))
        out += encode(obj, ref_size)
    table = len(out)
    for offset in offsets:
        out += offset.to_bytes(offset_size, "big")
    out += bytes(6) + bytes([offset_size, ref_size])
    out += len(offsets).to_bytes(8, "big") + job.get("top", 0).to_bytes(8, "big") + table.to_bytes(8, "big")
    data = bytes(out)
    if "expect" in job:
        got = plistlib.loads(data)
        if got != decode(job["expect"]):
            sys.exit(f"{job['path']}: plistlib reads {got!r}, not what the test expects")
    return data


def main():
    for job in json.load(sys.stdin):
        if job["kind"] == "plistlib":
            form = plistlib.FMT_XML if job["form"] == "xml" else plistlib.FMT_BINARY
            data = plistlib.dumps(decode(job["value"]), fmt=form, sort_keys=False)
        elif job["kind"] == "objects":
            data = assemble(job)
        else:
            sys.exit(f"unknown job kind {job['kind']}")
        os.makedirs(os.path.dirname(job["path"]), exist_ok=True)
        with open(job["path"], "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
