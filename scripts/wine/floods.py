#!/usr/bin/env python3
"""Resident memory of the example server under Wine while connections flood it with one kind
of frame and read nothing back (docs/performance.md, "Memory under floods").

Starts build/windows-i686/bin/server.exe under Wine (scripts/test-windows.sh builds it), and for
each flood kind: the server's VmRSS idle, at its height over the flood, as the flooders are cut
and 5 s after. The flooders are sockets of this script: the endpoint file's token, a hello, then
the same frame over and over, as fast as the server takes the bytes.

    scripts/wine/floods.py            (run through scripts/wine/wine-run.sh's environment)
"""
import os
import selectors
import socket
import struct
import subprocess
import sys
import time

MAGIC = 0x324C4F5A
TAG = b"TAVKSCANNERERROR"
MODULES = [b"tavkscannererror", b"tavk", b"quenvalistrom"]
MARK = b"\0zolv2 runtime frames 1"


def frame(kind, payload=b""):
    return struct.pack("<IIII", MAGIC, kind, 1, len(payload)) + payload


def hello(marked):
    modules = MODULES + ([MARK] if marked else [])
    body = struct.pack("<II", 1, len(TAG)) + TAG + struct.pack("<I", len(modules))
    for name in modules:
        body += struct.pack("<I", len(name)) + name
    return frame(1, body)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def flood(port, token, data, count, marked, seconds, pid):
    block = data * max(1, (64 * 1024) // len(data))
    selector = selectors.DefaultSelector()
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(token + hello(marked))
        s.setblocking(False)
        sockets.append(s)
        selector.register(s, selectors.EVENT_WRITE, [0])
    peak = rss_kib(pid)
    closed = 0
    total = 0
    end = time.monotonic() + seconds
    next_sample = 0.0
    while time.monotonic() < end:
        for key, _ in selector.select(0.05):
            at = key.data[0]
            try:
                sent = key.fileobj.send(block[at:])
                key.data[0] = (at + sent) % len(block)
                total += sent
            except BlockingIOError:
                pass
            except OSError:
                selector.unregister(key.fileobj)
                closed += 1
        if time.monotonic() >= next_sample:
            peak = max(peak, rss_kib(pid))
            next_sample = time.monotonic() + 0.05
    for s in sockets:
        s.close()
    return peak, closed, total


def build_dir():
    return os.environ.get("TAVK_WINDOWS_BUILD_DIR", "build/windows-i686")


def start_server(log, cpus=None):
    """Starts the example server under Wine, on `cpus` (a taskset list) when given; returns the
    process and the port and token of its endpoint file, once the file is there."""
    endpoint = os.path.join(os.environ["WINEPREFIX"], "drive_c/users",
                            os.environ.get("USER") or "root",
                            "AppData/Local/zolv2/TAVKSCANNERERROR.endpoint")
    if os.path.exists(endpoint):
        os.remove(endpoint)
    pinned = ["taskset", "-c", cpus] if cpus else []
    server = subprocess.Popen(pinned + ["wine", os.path.join(build_dir(), "bin/server.exe"),
                                        "--quiet"], stdout=subprocess.DEVNULL, stderr=log)
    for _ in range(400):
        if os.path.exists(endpoint) and os.path.getsize(endpoint) > 0:
            break
        time.sleep(0.05)
    port_text, token_text = open(endpoint).read().split()
    return server, int(port_text), token_text.encode()


def main():
    only = sys.argv[1:]
    kinds = [
        ("64 connections sending pings", frame(10), 64, True),
        ("96 connections sending root requests", frame(4, bytes(9)), 96, False),
        ("16 connections sending 1 MiB requests", frame(4, bytes(9 + (1 << 20))), 16, False),
        ("8 connections sending 16 MiB requests", frame(4, bytes((16 << 20))), 8, False),
    ]
    print("| Flood, reading nothing (Wine) | Idle | Height | As cut | 5 s after |")
    print("|---|---|---|---|---|")
    for name, data, count, marked in kinds:
        if only and not any(word in name for word in only):
            continue
        log = open(os.environ.get("TAVK_FLOODS_LOG", os.devnull), "a")
        server, port, token = start_server(log)
        try:
            time.sleep(1)
            idle = rss_kib(server.pid)
            peak, closed, total = flood(port, token, data, count, marked, 4, server.pid)
            cut = rss_kib(server.pid)
            time.sleep(5)
            after = rss_kib(server.pid)
            print(f"| {name} | {idle} KiB | {peak} KiB (+{(peak - idle) / 1024:.1f} MiB) | "
                  f"{cut} KiB | {after} KiB ({after / idle:.2f}x idle); {closed} closed, "
                  f"{total / (1 << 20):.0f} MiB sent |")
        finally:
            server.kill()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
