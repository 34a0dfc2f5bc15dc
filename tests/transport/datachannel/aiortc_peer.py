"""aiortc's SCTP transport and data channels as the peer of a test, over
loopback UDP instead of DTLS. Arguments: the test's UDP port, then the labels
of the channels to open ("motion-v1" unordered without retransmissions).
As the ICE-controlling side aiortc starts the association itself. Prints
"open <label>" when a channel opens and "reply <label>" when the test's
answer to its hello arrives; exits 0 once every channel has its reply."""
import asyncio
import socket
import sys

from aiortc.rtcdatachannel import RTCDataChannel, RTCDataChannelParameters
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport


class _Ice:
    role = "controlling"


class _Link:
    """What the SCTP transport needs of a DTLS transport."""

    state = "connected"
    transport = _Ice()

    def __init__(self, sock, peer):
        self._sock = sock
        self._peer = peer
        self._receiver = None

    def _register_data_receiver(self, receiver):
        self._receiver = receiver

    def _unregister_data_receiver(self, receiver):
        self._receiver = None

    async def _send_data(self, data):
        self._sock.sendto(data, self._peer)

    async def _handle(self, data):
        if self._receiver is not None:
            await self._receiver._handle_data(data)


async def main(port, labels):
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    link = _Link(sock, ("127.0.0.1", port))
    sctp = RTCSctpTransport(link)
    await sctp.start(RTCSctpCapabilities(maxMessageSize=65536), 5000)

    replies = set()
    done = asyncio.Event()
    for label in labels:
        unreliable = label == "motion-v1"
        params = RTCDataChannelParameters(
            label=label, ordered=not unreliable, maxRetransmits=0 if unreliable else None
        )
        channel = RTCDataChannel(sctp, params)

        def on_open(channel=channel, label=label):
            print("open", label, flush=True)
            channel.send("hello on " + label)

        def on_message(message, label=label):
            if message == "ack " + label:
                print("reply", label, flush=True)
                replies.add(label)
                if len(replies) == len(labels):
                    done.set()

        channel.on("open", on_open)
        channel.on("message", on_message)

    async def receive():
        while True:
            data = await loop.sock_recv(sock, 65536)
            await link._handle(data)

    receiver = asyncio.ensure_future(receive())
    try:
        await asyncio.wait_for(done.wait(), 40)
    finally:
        receiver.cancel()
        await sctp.stop()


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1]), sys.argv[2:]))
    except asyncio.TimeoutError:
        print("timed out", flush=True)
        sys.exit(1)
