// The RTP layer of our WebRTC stack: packets, feedback, the interceptor
// chain and the payload formats. Sans-I/O throughout: packets and the
// current time go in, packets and the next deadline come out; nothing here
// owns a socket, a thread or a clock.
//
// Packets (packet.h, rtcp.h, extensions.h):
//   auto p = rtp::Packet::parse(bytes);           // strict; errors name the fault
//   p->header.set_extension(id, TransportCcExtension{n}.bytes());
//   auto wire = p->serialize();                   // a parsed packet gives its own bytes back
//   auto c = rtp::rtcp::parse(bytes);             // compound: SR, RR, SDES, BYE, NACK,
//                                                 // PLI, FIR, transport-wide feedback, others kept
//
// The interceptor chain (interceptor.h, stages.h): stages outermost first,
// each owning the next, ending in a terminal stage.
//   Registry r;
//   r.add([] { return std::make_unique<SenderReportStage>(); });
//   r.add([] { return std::move(NackResponder::create()).value(); });
//   auto chain = r.build();
//   chain->bind_local_stream(info);               // SSRC, payload type, clock rate,
//                                                 // rtcp-fb, extension ids, FEC/RTX
//   chain->handle_write({now, transport, packet});
//   while (auto m = chain->poll_write()) send(*m);    // leaving packets, reports, resends
//   chain->handle_read({now, transport, received});
//   while (auto m = chain->poll_read()) deliver(*m);
//   if (auto t = chain->poll_timeout()) ... chain->handle_timeout(now);
// A stage of the host's own derives from Interceptor and overrides the hooks
// it needs; poll_write is its "as the packet leaves" hook (it may change or
// drop what the inner stages hand out); queue_write sends what it makes.
// A stage can also wrap a built chain from outside: stage->set_next(chain).
//
// Payload formats (payload.h): H.264 (RFC 6184 mode 1), H.265 (RFC 7798)
// and Opus payloaders and depayloaders, and the Packetizer that numbers and
// time-stamps payloads (with `skip` for gaps in the media clock).
//   Packetizer video({.max_payload_size = 1148, .payload_type = 102, .ssrc = ssrc},
//                    std::make_unique<H264Payloader>(NalFormat::AnnexB), Sequencer::random());
//   auto packets = video.packetize(access_unit, ticks);
#pragma once

#include "transport/rtp/extensions.h"
#include "transport/rtp/interceptor.h"
#include "transport/rtp/packet.h"
#include "transport/rtp/payload.h"
#include "transport/rtp/rtcp.h"
#include "transport/rtp/stages.h"
#include "transport/rtp/twcc.h"
