#!/usr/bin/env python3
"""Fails when code outside src/http/detail includes Beast, Asio, nghttp2 or OpenSSL headers:
handlers and the backend see only the server layer's own types.

    layering_test.py SRC_DIR
"""
import re
import sys
from pathlib import Path

FORBIDDEN = re.compile(r'^\s*#\s*include\s*[<"](boost/(asio|beast)|nghttp2/|openssl/)', re.M)


def main() -> int:
    src = Path(sys.argv[1])
    detail = src / "http" / "detail"
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".in", ".inc"} or detail in path.parents:
            continue
        for m in FORBIDDEN.finditer(path.read_text(errors="replace")):
            line = path.read_text(errors="replace").count("\n", 0, m.start()) + 1
            bad.append(f"{path.relative_to(src)}:{line}: {m.group(0).strip()}")
    for b in bad:
        print(b)
    if bad:
        print("only src/http/detail may include these headers", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
