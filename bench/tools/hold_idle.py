#!/usr/bin/env python3
"""Holds idle keep-alive connections open to a server on 127.0.0.1.

    hold_idle.py COUNT [PORT]

Opens COUNT connections, sends one OPTIONS /stake request on each and reads
its answer, so every connection is a kept-alive one between requests. Then
prints "READY COUNT" and holds them, silent, until its standard input closes.
"""
import socket
import sys

REQUEST = b"OPTIONS /stake HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"


def read_answer(sock):
    """Reads one answer without a body (the preflight's)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("server closed an idle connection")
        data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected answer {data[:40]!r}")


def main():
    count = int(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8080
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(REQUEST)
        socks.append(sock)
    for sock in socks:
        read_answer(sock)
    print(f"READY {count}", flush=True)
    sys.stdin.read()
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
