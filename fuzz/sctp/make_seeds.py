#!/usr/bin/env python3
"""Writes the seed packets of the SCTP fuzz targets (run from this folder)."""
import os
import struct

POLY = 0x82F63B78
TABLE = []
for b in range(256):
    c = b
    for _ in range(8):
        c = (c >> 1) ^ POLY if c & 1 else c >> 1
    TABLE.append(c)


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def pad(b):
    return b + b"\0" * ((4 - len(b) % 4) % 4)


def chunk(typ, flags, value):
    return pad(struct.pack(">BBH", typ, flags, 4 + len(value)) + value)


def param(typ, value):
    return struct.pack(">HH", typ, 4 + len(value)) + value


def packet(tag, *chunks, sport=5000, dport=5000):
    body = struct.pack(">HHII", sport, dport, tag, 0) + b"".join(chunks)
    crc = crc32c(body)
    return body[:8] + struct.pack("<I", crc) + body[12:]


ext = param(0x8008, bytes([130, 192]))
init = chunk(1, 0, struct.pack(">IIHHI", 0x11223344, 1048576, 65535, 65535, 1000) + pad(ext) + param(0xC000, b""))
init_ack = chunk(2, 0, struct.pack(">IIHHI", 0x55667788, 1048576, 1024, 1024, 2000)
                 + pad(param(7, bytes(range(32)))) + pad(ext) + param(0x8002, b"r" * 32))
data = chunk(0, 3, struct.pack(">IHHI", 1000, 1, 0, 53) + b"hello world")
data_frag = chunk(0, 2, struct.pack(">IHHI", 1001, 2, 5, 51) + b"x" * 40) + chunk(0, 1, struct.pack(">IHHI", 1002, 2, 5, 51) + b"y" * 3)
sack = chunk(3, 0, struct.pack(">IIHH", 1999, 500000, 2, 1) + struct.pack(">HHHH", 2, 3, 5, 5) + struct.pack(">I", 1990))
fwd = chunk(192, 0, struct.pack(">IHHHH", 3000, 1, 7, 4, 9))
reconfig = chunk(130, 0, pad(param(13, struct.pack(">IIIHH", 7, 0, 999, 1, 3))) + param(16, struct.pack(">II", 6, 1)))
abort = chunk(6, 0, pad(struct.pack(">HH", 13, 6) + b"xy") + struct.pack(">HH", 12, 4))
error = chunk(9, 0, struct.pack(">HH", 0, 4))
hb = chunk(4, 0, param(1, b"heartbeat-info"))
seeds = {
    "init": packet(0, init),
    "init_ack": packet(0x11223344, init_ack),
    "cookie_echo": packet(0x55667788, chunk(10, 0, bytes(range(32)))),
    "cookie_ack_data": packet(1, chunk(11, 0, b""), data),
    "data_fragments": packet(1, data_frag),
    "sack": packet(1, sack),
    "forward_tsn": packet(1, fwd),
    "reconfig": packet(1, reconfig),
    "abort": packet(1, abort),
    "error": packet(1, error),
    "heartbeat": packet(1, hb),
    "shutdown_family": packet(1, chunk(7, 0, struct.pack(">I", 5)), chunk(8, 0, b""), chunk(14, 0, b"")),
}
os.makedirs("corpus/packet", exist_ok=True)
for name, raw in seeds.items():
    with open(os.path.join("corpus/packet", name), "wb") as f:
        f.write(raw)


# Seeds of the association target (see association_fuzz.cpp for the format).
# An operation is chosen by its byte modulo 6 and flagged by its top bit: the
# flagged forms are 0x84 (a packet with tag 0) and 0x86 (an unordered write).
def rec_packet(chunks, tag_zero=False):
    body = b"".join(chunks)
    return bytes([0x84 if tag_zero else 0]) + struct.pack(">H", len(body)) + body


def rec_time(units):
    return bytes([1, units])


def rec_write(stream, size, unordered=False):
    return bytes([0x86 if unordered else 2, stream]) + struct.pack(">H", size)


def rec_close(stream):
    return bytes([3, stream])


def rec_reliability(stream, typ, value):
    return bytes([4, stream, typ, value])


def rec_read():
    return bytes([5])


def data_chunk(tsn, stream, ssn, payload, flags=3):
    return chunk(0, flags, struct.pack(">IHHI", tsn, stream, ssn, 53) + payload)


def sack_chunk(cum, gaps=(), a_rwnd=65536):
    value = struct.pack(">IIHH", cum, a_rwnd, len(gaps), 0)
    for s, e in gaps:
        value += struct.pack(">HH", s, e)
    return chunk(3, 0, value)


assoc = {
    "server_exchange": bytes([0]) + rec_write(1, 3000) + rec_packet([data_chunk(100, 1, 0, b"hello")])
    + rec_packet([sack_chunk(1)]) + rec_time(5) + rec_packet([sack_chunk(3)]) + rec_read(),
    "server_gaps": bytes([0]) + rec_write(1, 100) + rec_write(1, 100) + rec_write(1, 100) + rec_write(1, 100)
    + rec_packet([sack_chunk(0, [(2, 2)])]) + rec_packet([sack_chunk(0, [(2, 3)])])
    + rec_packet([sack_chunk(0, [(2, 4)])]) + rec_packet([sack_chunk(4)]),
    "server_receive_reorder": bytes([0]) + rec_packet([data_chunk(102, 2, 2, b"c")])
    + rec_packet([data_chunk(101, 2, 1, b"b", 2)]) + rec_packet([data_chunk(100, 2, 0, b"a")])
    + rec_packet([chunk(192, 0, struct.pack(">IHH", 101, 2, 1))]) + rec_read() + rec_time(10),
    "server_reset": bytes([0]) + rec_write(1, 10) + rec_close(1)
    + rec_packet([chunk(130, 0, param(13, struct.pack(">IIIH", 9, 0, 99, 1)) + b"\0\0")])
    + rec_packet([chunk(130, 0, param(16, struct.pack(">II", 1, 1)))]) + rec_time(100),
    "server_partial_reliability": bytes([0]) + rec_reliability(2, 1, 0) + rec_write(2, 50) + rec_write(3, 50)
    + rec_packet([sack_chunk(0, [(2, 2)])]) + rec_time(70),
    "server_shutdown": bytes([0]) + rec_packet([chunk(7, 0, struct.pack(">I", 99))]) + rec_time(1)
    + rec_packet([chunk(14, 0, b"")]),
    "client_handshake": bytes([1]) + rec_packet([chunk(2, 0, struct.pack(">IIHHI", 0xABCD, 65536, 16, 16, 100)
                                                       + pad(param(7, b"c" * 8)) + ext)])
    + rec_packet([chunk(11, 0, b"")]) + rec_write(0, 500, True) + rec_packet([sack_chunk(1)]),
}

# Both sides start: the client meets the peer's INIT (tag 0xABCD, TSN 100)
# while its own INIT or COOKIE ECHO is outstanding. Our cookie is 32 zeros.
peer_init = chunk(1, 0, struct.pack(">IIHHI", 0xABCD, 65536, 16, 16, 100) + ext)
peer_init_new_tag = chunk(1, 0, struct.pack(">IIHHI", 0xBEEF, 65536, 16, 16, 300) + ext)
peer_init_ack = chunk(2, 0, struct.pack(">IIHHI", 0xABCD, 65536, 16, 16, 100) + pad(param(7, b"c" * 8)) + ext)
our_cookie_echo = chunk(10, 0, bytes(32))
cookie_ack = chunk(11, 0, b"")
assoc.update({
    "collision_inits_cross": bytes([1]) + rec_packet([peer_init], True) + rec_packet([peer_init_ack])
    + rec_packet([our_cookie_echo, data_chunk(100, 1, 0, b"hi")]) + rec_packet([cookie_ack])
    + rec_write(0, 300) + rec_packet([sack_chunk(1)]) + rec_read(),
    "collision_init_crosses_init_ack": bytes([1]) + rec_packet([peer_init_ack]) + rec_packet([peer_init], True)
    + rec_packet([cookie_ack]) + rec_packet([our_cookie_echo]) + rec_write(0, 300) + rec_packet([sack_chunk(1)]),
    "collision_cookie_echoes_cross": bytes([1]) + rec_packet([peer_init_ack]) + rec_packet([peer_init], True)
    + rec_packet([our_cookie_echo]) + rec_packet([cookie_ack]) + rec_write(2, 100)
    + rec_packet([data_chunk(100, 3, 0, b"x")]),
    "collision_our_init_lost": bytes([1]) + rec_packet([peer_init], True) + rec_time(20) + rec_packet([peer_init], True)
    + rec_packet([our_cookie_echo, data_chunk(100, 1, 0, b"hi")]) + rec_write(0, 50) + rec_packet([sack_chunk(1)]),
    "collision_cookie_echo_lost": bytes([1]) + rec_packet([peer_init], True) + rec_packet([peer_init_ack])
    + rec_time(60) + rec_packet([our_cookie_echo]) + rec_packet([cookie_ack]) + rec_write(0, 50),
    "collision_peer_tag_changed": bytes([1]) + rec_packet([peer_init_ack]) + rec_packet([peer_init_new_tag], True)
    + rec_packet([our_cookie_echo, data_chunk(300, 1, 0, b"hi")]) + rec_write(0, 50) + rec_read(),
})
os.makedirs("corpus/association", exist_ok=True)
for name, raw in assoc.items():
    with open(os.path.join("corpus/association", name), "wb") as f:
        f.write(raw)
