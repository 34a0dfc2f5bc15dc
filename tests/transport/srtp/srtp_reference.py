#!/usr/bin/python3
"""An independent SRTP sender (RFC 3711, AES_CM_128_HMAC_SHA1_80) written
with python3-cryptography: prints the protected form of one RTP packet.

usage: srtp_reference.py MASTER_KEY_HEX MASTER_SALT_HEX PACKET_HEX [ROC]
The packet has a plain 12-byte header (no CSRC, no extension)."""
import hmac
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_cm(key, iv_int, length):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv_int.to_bytes(16, "big"))).encryptor()
    return enc.update(bytes(length)) + enc.finalize()


def derive(master_key, master_salt, label, length):
    # Key derivation rate 0: r = 0, so x = (label << 48) XOR master salt.
    x = (label << 48) ^ int.from_bytes(master_salt, "big")
    return aes_cm(master_key, x << 16, length)


def main():
    master_key = bytes.fromhex(sys.argv[1])
    master_salt = bytes.fromhex(sys.argv[2])
    packet = bytes.fromhex(sys.argv[3])
    roc = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    k_e = derive(master_key, master_salt, 0, 16)
    k_a = derive(master_key, master_salt, 1, 20)
    k_s = derive(master_key, master_salt, 2, 14)
    header, payload = packet[:12], packet[12:]
    seq = int.from_bytes(header[2:4], "big")
    ssrc = int.from_bytes(header[8:12], "big")
    index = (roc << 16) | seq
    iv = (int.from_bytes(k_s, "big") << 16) ^ (ssrc << 64) ^ (index << 16)
    keystream = aes_cm(k_e, iv, len(payload))
    encrypted = bytes(a ^ b for a, b in zip(payload, keystream))
    tag = hmac.new(k_a, header + encrypted + roc.to_bytes(4, "big"), hashlib.sha1).digest()[:10]
    print((header + encrypted + tag).hex())


main()
