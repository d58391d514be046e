#!/usr/bin/env python3
"""Fails when code outside src/http/detail includes Beast, Asio, nghttp2 or OpenSSL headers:
handlers and the backend see only the server layer's own types.

    layering_test.py SRC_DIR
"""
import re
import sys
from pathlib import Path

FORBIDDEN = re.compile(r'^\s*#\s*include\s*[<"]((?:boost/(?:asio|beast)|nghttp2/|openssl/)[^>"]*)[>"]', re.M)

# Hashing is not protocol code: the SHA-256 wrapper may use libcrypto's digest interface, and
# nothing else outside the server layer may.
ALLOWED = {("util/sha256.cpp", "openssl/evp.h")}


def main() -> int:
    src = Path(sys.argv[1])
    detail = src / "http" / "detail"
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".in", ".inc"} or detail in path.parents:
            continue
        text = path.read_text(errors="replace")
        for m in FORBIDDEN.finditer(text):
            if (path.relative_to(src).as_posix(), m.group(1)) in ALLOWED:
                continue
            line = text.count("\n", 0, m.start()) + 1
            bad.append(f"{path.relative_to(src)}:{line}: {m.group(0).strip()}")
    for b in bad:
        print(b)
    if bad:
        print("only src/http/detail may include these headers (and util/sha256.cpp libcrypto's EVP)",
              file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
