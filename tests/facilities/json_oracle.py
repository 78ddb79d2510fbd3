"""Reads JSON texts and writes them back with Python's json module.

Input: a file with one case per line, the case's bytes in hex.
Output: one line per case on standard output: "OK " and the rendered text,
or "ERR" and the kind of failure.
"""
import json
import sys

if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)  # the reader keeps integers of any length


def render(data):
    try:
        text = data.decode("utf-8")  # strict: no surrogates, no overlongs
    except UnicodeDecodeError:
        return "ERR utf-8"
    try:
        value = json.loads(text)
    except json.JSONDecodeError:
        return "ERR json"
    except RecursionError:
        return "ERR depth"
    return "OK " + json.dumps(value, ensure_ascii=True)


def main():
    with open(sys.argv[1], encoding="ascii") as cases:
        out = [render(bytes.fromhex(line.strip())) for line in cases]
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


main()
