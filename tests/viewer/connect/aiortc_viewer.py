"""aiortc (a second WebRTC stack) as a viewer for a test: it offers like the
viewer (video and audio to receive, the four data channels), on loopback, and
exchanges its descriptions with the test as JSON datagrams over UDP.
Arguments: the test's UDP port, then the channel labels ("motion-v1"
unordered without retransmissions). Sends {"offer": sdp}; takes
{"answer": sdp} and {"candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...};
sends {"open": label} as each channel opens and {"control": type} for each
message on `control`; exits 0 once all are open and `stream-config` and
`monitors` have come."""
import asyncio
import json
import logging
import os
import socket
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# Loopback only: aioice leaves 127.0.0.1 out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


async def main(port, labels):
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    test = ("127.0.0.1", port)

    def tell(message):
        sock.sendto(json.dumps(message).encode(), test)

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    opened = set()
    control = set()
    done = asyncio.Event()

    def check_done():
        if len(opened) == len(labels) and {"stream-config", "monitors"} <= control:
            done.set()
    for label in labels:
        unreliable = label == "motion-v1"
        channel = pc.createDataChannel(label, ordered=not unreliable, maxRetransmits=0 if unreliable else None)

        def on_open(label=label):
            print("open", label, flush=True)
            tell({"open": label})
            opened.add(label)
            check_done()

        channel.on("open", on_open)
        if label == "control":

            @channel.on("message")
            def on_control(message):
                kind = json.loads(message).get("type") if isinstance(message, str) else None
                print("control", kind, flush=True)
                tell({"control": kind})
                control.add(kind)
                check_done()

    await pc.setLocalDescription(await pc.createOffer())
    # aiortc 1.4 offers the data section in the older form (a=sctpmap); the
    # host answers it in kind.
    offer = pc.localDescription.sdp
    tell({"offer": offer})

    async def receive():
        while True:
            message = json.loads(await loop.sock_recv(sock, 65536))
            if "answer" in message:
                await pc.setRemoteDescription(RTCSessionDescription(message["answer"], "answer"))
            elif message.get("candidate"):
                candidate = candidate_from_sdp(message["candidate"].split(":", 1)[1])
                candidate.sdpMid = message.get("sdpMid")
                candidate.sdpMLineIndex = message.get("sdpMLineIndex")
                await pc.addIceCandidate(candidate)

    receiver = asyncio.ensure_future(receive())
    try:
        await asyncio.wait_for(done.wait(), 45)
    finally:
        receiver.cancel()
        await pc.close()


if __name__ == "__main__":
    if os.environ.get("QS_AIORTC_DEBUG"):
        logging.basicConfig(level=logging.DEBUG)
    try:
        asyncio.run(main(int(sys.argv[1]), sys.argv[2:]))
    except asyncio.TimeoutError:
        print("timed out", flush=True)
        sys.exit(1)
