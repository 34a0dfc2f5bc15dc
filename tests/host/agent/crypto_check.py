#!/usr/bin/python3
"""Independent check of the signal crypto with python3-cryptography.

  crypto_check.py viewer-hello   stdin: {agentToken, context, issuerSeed, deviceId,
                                         sessionId, expiresAt, sessionKey, message}
                                 stdout: {ticket, envelope}
  crypto_check.py open           stdin: {sessionKey, envelope}
                                 stdout: {plaintext}

Keys and Base64 texts are standard Base64. Nothing here shares code with
the C++ side: the ticket key derivation, the ticket layers, the signature
and the envelope are built from their descriptions.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64(data):
    return base64.b64encode(data).decode("ascii")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def ticket_key(context, agent_token):
    first = hashlib.sha256(agent_token.encode("utf-8")).hexdigest()
    return hashlib.sha256((context + first).encode("ascii")).digest()


def viewer_hello(req):
    session_key = base64.b64decode(req["sessionKey"], validate=True)
    signed = compact({
        "v": 1,
        "deviceId": req["deviceId"],
        "sessionId": req["sessionId"],
        "expiresAt": req["expiresAt"],
        "key": req["sessionKey"],
    })
    issuer = Ed25519PrivateKey.from_private_bytes(base64.b64decode(req["issuerSeed"]))
    inner = compact({"signed": signed, "sig": b64(issuer.sign(signed.encode("utf-8")))})
    nonce = os.urandom(12)
    outer = AESGCM(ticket_key(req["context"], req["agentToken"])).encrypt(nonce, inner.encode("utf-8"), None)
    ticket = b64(nonce + outer)

    plaintext = '{"seq":1,"message":' + compact(req["message"]) + "}"
    iv = os.urandom(12)
    data = AESGCM(session_key).encrypt(iv, plaintext.encode("utf-8"), None)
    envelope = {"type": "secure", "sessionId": req["sessionId"], "iv": b64(iv), "data": b64(data),
                "ticket": ticket}
    return {"ticket": ticket, "envelope": envelope}


def open_envelope(req):
    env = req["envelope"]
    assert env["type"] == "secure"
    iv = base64.b64decode(env["iv"], validate=True)
    assert len(iv) == 12
    data = base64.b64decode(env["data"], validate=True)
    key = base64.b64decode(req["sessionKey"], validate=True)
    plaintext = AESGCM(key).decrypt(iv, data, None)
    return {"plaintext": plaintext.decode("utf-8")}


def main():
    req = json.load(sys.stdin)
    mode = sys.argv[1]
    out = viewer_hello(req) if mode == "viewer-hello" else open_envelope(req)
    sys.stdout.write(compact(out))


if __name__ == "__main__":
    main()
