#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

The seeds are small, hand-made inputs: valid frames and handshakes, valid request runs for the
root object and the objects it hands out, and truncated or garbled copies of them. Run it again
after changing a seed here; files added by fuzzing (crash reproducers) are left alone.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

MAGIC = 0x324C4F5A
HELLO, WELCOME, REFUSAL, REQUEST, ONE_WAY, REPLY, NO_REPLY, JOIN, SERIAL_REQUEST = range(1, 10)
TICKET = struct.pack("<Q", 5) + bytes(range(0xA0, 0xB0))
MODULES = [b"tavkscannererror", b"tavk", b"quenvalistrom"]


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def text(data):
    return u32(len(data)) + data


def frame(kind, tag, payload, length=None):
    return u32(MAGIC) + u32(kind) + u32(tag) + u32(len(payload) if length is None else length) + payload


def hello(tag=b"TAVKSCANNERERROR", modules=MODULES, version=1, count=None):
    body = u32(version) + text(tag) + u32(len(modules) if count is None else count)
    return body + b"".join(text(m) for m in modules)


# Requests: int object id, byte module id, int method, arguments.
def request(obj, module, method, args=b""):
    return struct.pack("<iBi", obj, module, method) + args


ROOT = request(0, 0, 0)
GET = request(1, 0, 2)


def release(obj, count, module=0):
    return request(obj, module, 1, struct.pack("<i", count))


def report(obj, code, message):
    return request(obj, 1, 2, struct.pack("<i", code) + text(message))


def run(*requests):
    """A dispatch input: each request behind its length byte."""
    return b"".join(bytes([len(r)]) + r for r in requests)


FRAMES = {
    "hello_frame": frame(HELLO, 0, hello()),
    "hello_payload": hello(),
    "hello_then_requests": frame(HELLO, 0, hello()) + frame(REQUEST, 1, ROOT)
    + frame(ONE_WAY, 2, release(1, 1)),
    "welcome_reply_noreply": frame(WELCOME, 0, b"") + frame(REPLY, 1, u32(1) + text(b"18.0.0"))
    + frame(NO_REPLY, 2, b""),
    "refusal_frame": frame(REFUSAL, 0, text(b"no server of TAVKSCANNERERROR is registered")),
    "refusal_payload": text(b"protocol version 2 (expected 1)"),
    "hello_other_version": frame(HELLO, 0, hello(version=2)),
    "hello_too_many_modules": frame(HELLO, 0, hello(count=257)),
    "hello_long_name": frame(HELLO, 0, hello(tag=b"T" * 1025)),
    "hello_trailing": frame(HELLO, 0, hello() + b"\x00"),
    "truncated_header": frame(REQUEST, 1, ROOT)[:11],
    "truncated_payload": frame(REQUEST, 1, ROOT)[:20],
    "bad_magic": u32(0x324C4F5B) + frame(REQUEST, 1, ROOT)[4:],
    "bad_kind": frame(10, 1, ROOT),
    "welcome_ticket_serial": frame(WELCOME, 0, TICKET) + frame(SERIAL_REQUEST, 1, ROOT)
    + frame(REPLY, 1, u32(1) + text(b"18.0.0")),
    "join_frame": frame(JOIN, 0, u32(1) + TICKET),
    "join_payload": u32(1) + TICKET,
    "join_short": frame(JOIN, 0, u32(1) + TICKET[:-1]),
    "welcome_odd_size": frame(WELCOME, 0, TICKET + b"\x00"),
    "too_long_request": frame(REQUEST, 1, b"", length=16 * 1024 * 1024 + 1),
    "too_long_hello": frame(HELLO, 0, b"", length=64 * 1024 + 1),
    "noreply_with_payload": frame(NO_REPLY, 3, b"\x01", length=1),
    "garbage": bytes(range(256)) * 2,
}

DISPATCH = {
    "root": run(ROOT),
    "root_get": run(ROOT, GET),
    "root_get_release": run(ROOT, GET, release(1, 1)),
    "root_twice_release_two": run(ROOT, ROOT, release(1, 2)),
    "report_and_release_error_server": run(ROOT, GET, report(2, 7, b"disk full"), release(2, 1, module=1)),
    "release_negative": run(ROOT, release(1, -1)),
    "release_huge": run(ROOT, release(1, 0x7FFFFFFF), GET),
    "release_then_get": run(ROOT, release(1, 1), GET),
    "truncated_root": run(ROOT[:5]),
    "truncated_release": run(ROOT, release(1, 1)[:11]),
    "unknown_object": run(ROOT, request(7, 0, 2), request(-1, 0, 0)),
    "unsupported_methods": run(ROOT, request(1, 0, 9), request(0, 0, 2), request(2, 1, 5)),
    "report_bad_text": run(ROOT, GET, request(2, 1, 2, struct.pack("<ii", 1, -5))),
    "get_before_root": run(GET, request(0, 0, 2)),
    "garbage": bytes((i * 37 + 11) & 0xFF for i in range(200)),
}


# The ring of fuzz_shm_ring: its 512 bytes, then moves of an operation byte and a u32.
RING = 512
PING = 10


def ring_bytes(*frames):
    data = b"".join(frames)
    return (data + bytes(RING))[:RING]


def move(op, value):
    return bytes([op]) + u32(value)


SHM_RING = {
    "empty_ring": ring_bytes(),
    "two_frames_published": ring_bytes(frame(REQUEST, 1, ROOT), frame(REQUEST, 2, GET))
    + move(0, 25 + 25),
    "frame_across_the_end": ring_bytes(frame(REPLY, 3, b"x" * 100)) + move(0, 116),
    "head_beyond_the_ring": ring_bytes() + move(0, RING + 1),
    "head_behind_the_tail": ring_bytes() + move(0, 0xFFFFFFF0),
    "part_of_a_header": ring_bytes(frame(REQUEST, 1, ROOT)) + move(0, 15),
    "length_beyond_published": ring_bytes(frame(REQUEST, 1, b"", length=41)) + move(0, 56),
    "bad_magic_then_mended": ring_bytes(u32(0x324C4F5B) + frame(REQUEST, 1, ROOT)[4:])
    + move(0, 25) + move(2, 0x5A) + move(0, 0),
    "written_frames": ring_bytes() + move(3, 9) + move(3, 200) + move(3, 300) + move(3, 511),
    "writer_tail_ahead": ring_bytes() + move(4, 7) + move(3, 1),
    "writer_then_hostile_head": ring_bytes() + move(3, 40) + move(1, 3) + move(3, 40),
    "ring_full_of_headers": frame(PING, 1, b"") * 32 + move(0, 512),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("fuzz_frames", FRAMES)
    write("fuzz_dispatch", DISPATCH)
    write("fuzz_shm_ring", SHM_RING)
