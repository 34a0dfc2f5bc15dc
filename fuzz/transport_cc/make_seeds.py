#!/usr/bin/env python3
"""Writes the seed inputs of the congestion-control feedback fuzz target (run from this folder).

Each record: [step ms][length u16][RTCP compound]; the video SSRC is 902f9e2e
and 64 packets (transport-wide numbers 0-63) have gone out before the first.
"""
import os



def rtcp(first, pt, body_hex):
    """One RTCP packet: the body padded with zeros to 32 bits, the length set."""
    body = bytes.fromhex(body_hex.replace(" ", ""))
    body += bytes(-len(body) % 4)
    return (bytes([first, pt]) + (len(body) // 4).to_bytes(2, "big") + body).hex()


NACK = rtcp(0x81, 205, "00000001 902f9e2e 00050003")
PLI = rtcp(0x81, 206, "00000001 902f9e2e")
FIR = rtcp(0x84, 206, "00000001 00000000 902f9e2e 03000000")
# Transport-wide feedback: base 0, 20 statuses as a run of "small delta",
# reference time 0x000100, 20 deltas of 4 (1 ms).
TWCC_OK = rtcp(0x8F, 205, "00000001 902f9e2e 0000 0014 000100 00 2014 " + "04" * 20)
# Base 30, 10 statuses: a two-bit vector (lost, small, large, small, lost,
# small, small) and a run of 3 lost; five deltas, one negative.
TWCC_MIXED = rtcp(0x8F, 205, "00000001 902f9e2e 001e 000a 000101 01 c645 0003 05 fff0 10 20 00")
RR = rtcp(0x81, 201, "00000001 902f9e2e 05000003 00000040 00000010 00000000 00000000")

SEEDS = {
    "nack": [(5, NACK)],
    "pli_twice": [(10, PLI), (50, PLI), (200, "")],
    "fir_repeat": [(10, FIR), (20, FIR)],
    "twcc": [(30, TWCC_OK), (30, TWCC_MIXED)],
    "compound": [(7, RR + " " + NACK + " " + TWCC_OK), (9, PLI)],
}


def record(step, hex_text):
    body = bytes.fromhex(hex_text.replace(" ", ""))
    return bytes([step]) + len(body).to_bytes(2, "big") + body


for name, records in SEEDS.items():
    with open(os.path.join("corpus", "feedback", name), "wb") as f:
        f.write(b"".join(record(s, h) for s, h in records))
