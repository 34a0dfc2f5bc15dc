#!/usr/bin/env python3
"""Writes the seed inputs of the RTP fuzz targets (run from this folder)."""
import os

PACKETS = {
    "minimal": "80 60 0001 00000002 00000003",
    "csrcs": "82 60 0001 00000002 00000003 11111111 22222222 aa",
    "one_byte": "90 60 0001 00000002 00000003 bede 0002 11 aabb 00 30 cc 00 00 00 ff",
    "one_byte_stop": "90 60 0001 00000002 00000003 bede 0002 10 aa f5 12 34 56 78 00",
    "two_byte": "90 60 0001 00000002 00000003 1005 0002 02 00 c8 03 010203 00",
    "other_profile": "90 60 0001 00000002 00000003 abcd 0001 01020304 99",
    "padding": "a0 60 0001 00000002 00000003 01 02 00 00 03",
    "everything": "b1 ff 0102 03040506 0708090a 0b0c0d0e bede 0001 50 55 00 00 de ad 00 02",
}

RTCP = {
    "sender_report": "81c8000c 902f9e2e da8bd1fc dddddddd 22334455 00000001 00000020 "
                     "bc5e9a40 00ffffff 00000046 00000111 00001111 00002222",
    "receiver_report_padded": "a1c90008 902f9e2e bc5e9a40 0a000005 00010046 00000111 00001111 00002222 00000004",
    "sdes": "82ca0004 11111111 01016100 22222222 02000000",
    "bye": "81cb0002 902f9e2e 03627965",
    "nack": "81cd0003 902f9e2e 902f9e2e 00060003",
    "pli": "81ce0002 902f9e2e 902f9e2e",
    "fir": "84ce0004 902f9e2e 00000000 12345678 03000000",
    "twcc": "af cd 0009 fa17fa17 00000bb8 0001 0014 000100 05 2005 e141 b001 0102030405 ff38 060708 090a 0002",
    "twcc_large": "afcd0006 00000001 00000002 fffe 0002 000010 ff 4002 8000 7fff 0002",
    "app": "80cc0002 902f9e2e 6e616d65",
    "compound": "80c90001 902f9e2e 81ca0003 902f9e2e 01036162 63000000 81ce0002 902f9e2e 902f9e2e",
}


def framed(payloads):
    out = bytearray()
    for p in payloads:
        b = bytes.fromhex(p.replace(" ", ""))
        out.append(len(b))
        out += b
    return bytes(out)


DEPAYLOAD = {
    # flags byte (bit 0: H.265), maximum-size byte, then length-prefixed payloads
    "h264_single_stap_fu": bytes([0, 20]) + framed(["65 0102", "78 0003 674200 0002 68ce", "7c 85 0102", "7c 45 03"]),
    "h264_broken": bytes([0, 5]) + framed(["78 0009 67", "7c 05 01", "1d 80"]),
    "h265_ap_fu": bytes([1, 30]) + framed(["2601 aa", "6001 0003 400101 0002 4201", "6201 93 0102", "6201 53 03"]),
}


def write(folder, table, hexed=True):
    os.makedirs(folder, exist_ok=True)
    for name, value in table.items():
        data = bytes.fromhex(value.replace(" ", "")) if hexed else value
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("corpus/packet", PACKETS)
write("corpus/rtcp", RTCP)
write("corpus/depayload", DEPAYLOAD, hexed=False)
