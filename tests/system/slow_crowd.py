"""A crowd of addresses, each holding idle connections to the device: run inside its namespace.

Every address keeps one connection to port 80 and one to port 443 (or more, `--per-address`),
sends one byte of a request or of a TLS handshake every 10 s, and opens a new connection as soon
as one is closed. The addresses must be local to the namespace (a `local` route over them).

    slow_crowd.py FIRST_ADDRESS COUNT SECONDS [--per-address N]
"""

import argparse
import asyncio
import ipaddress
import resource

SERVER = "10.0.0.2"
PLAIN = b"GET / HTTP/1.1\r\nHost: 10.0.0.2\r\n"
TLS = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03]) + bytes(64)


async def hold(address: str, port: int, stop: float) -> None:
    loop = asyncio.get_running_loop()
    payload = PLAIN if port == 80 else TLS
    while loop.time() < stop:
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(SERVER, port, local_addr=(address, 0)), 5)
            for i in range(len(payload)):
                writer.write(payload[i:i + 1])
                await writer.drain()
                # Wait up to 10 s, or until the server closes the connection.
                try:
                    if await asyncio.wait_for(reader.read(1), max(0.0, min(10, stop - loop.time()))) == b"":
                        break
                except asyncio.TimeoutError:
                    if loop.time() >= stop:
                        break
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.05)
        finally:
            if writer is not None:
                writer.close()


async def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("first")
    p.add_argument("count", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("--per-address", type=int, default=2)
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    first = ipaddress.ip_address(a.first)
    stop = asyncio.get_running_loop().time() + a.seconds
    await asyncio.gather(*(hold(str(first + i), (80, 443)[k % 2], stop)
                           for i in range(a.count) for k in range(a.per_address)))


if __name__ == "__main__":
    asyncio.run(main())
