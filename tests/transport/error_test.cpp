/*
 * Pins down the observable behaviour of the transport error set: which kinds exist and in what
 * order, what text each form gives, what hangs behind an error as its cause, and when two errors
 * count as equal. An Error is built through a factory named after its kind, or through unit() when
 * the kind has no fields, and is then read back through kind(), to_string(), debug_string() and
 * source(). to_string() gives the message for people, while debug_string() gives the variant with
 * its field values. Wrapped errors from I/O, parsing and crypto are followed down their source()
 * chain and through to_base(). The tests share no state, so they can run in any order.
 */
#include "transport/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qs::error {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// Gives a kind's position in the declaration order. The explicit cast lets the test compare
// positions as plain unsigned numbers, which are also what a failure prints.
std::size_t index_of(Kind k) { return static_cast<std::size_t>(k); }

// Counts the "{}" pairs still present in a text, to catch a message whose fields were not filled
// in. The search resumes two characters after each hit, past the whole pair, so "a {} b {}" gives
// 2 and a text without a pair gives 0.
std::size_t placeholders(std::string_view text) {
  std::size_t n = 0;
  for (auto pos = text.find("{}"); pos != std::string_view::npos; pos = text.find("{}", pos + 2)) ++n;
  return n;
}

TEST(TransportErrorSet, HasEveryVariantOnceInDeclarationOrder) {
  // The total is written out so that adding or removing a variant fails here first. Such a change
  // also needs the positions further down updated, and the count of kinds with fields if the
  // variant carries any.
  EXPECT_EQ(kKindCount, 692u);
  // Holds views, not copies, so the characters behind each kind_name() result must stay valid
  // until the loop has finished. Comparison is by content, so two kinds with the same name collide
  // even if their strings are stored apart.
  std::set<std::string_view> names;
  std::size_t with_fields = 0;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const Kind k = static_cast<Kind>(i);
    // An empty name also marks a value outside the enumeration, so a gap in the name table stops
    // the test at the index printed.
    ASSERT_FALSE(kind_name(k).empty()) << i;
    // insert() reports false in second when the name is already there, which turns the set into a
    // check for duplicates.
    EXPECT_TRUE(names.insert(kind_name(k)).second) << kind_name(k);
    if (kind_has_fields(k)) {
      ++with_fields;
      // unit() receives a kind and nothing else, so it has no values for the fields and must
      // return an empty optional instead of an error with made-up contents.
      EXPECT_FALSE(Error::unit(k).has_value()) << kind_name(k);
    } else {
      // Every variant without fields has a fixed, complete message text.
      const auto e = Error::unit(k);
      // A fatal check, because the lines below dereference the optional.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), k);
      EXPECT_FALSE(e->to_string().empty()) << kind_name(k);
      EXPECT_EQ(placeholders(e->to_string()), 0u) << kind_name(k);
      EXPECT_EQ(e->debug_string(), kind_name(k));
      EXPECT_EQ(e->source(), nullptr);
    }
  }
  // With 692 kinds in all, 57 with fields leaves 635 that unit() can build.
  EXPECT_EQ(with_fields, 57u);
  // The value one past the last kind must give an empty name, so a lookup has to check the range
  // before it reads a table.
  EXPECT_TRUE(kind_name(static_cast<Kind>(kKindCount)).empty());

  // Group boundaries of the declaration order.
  EXPECT_EQ(index_of(Kind::ErrBufferFull), 0u);
  EXPECT_EQ(index_of(Kind::ErrInvalidMask), 46u);
  EXPECT_EQ(index_of(Kind::HandshakeInProgress), 47u);
  EXPECT_EQ(index_of(Kind::WrongMarshalSize), 53u);
  EXPECT_EQ(index_of(Kind::ErrChunkHeaderTooSmall), 369u);
  EXPECT_EQ(index_of(Kind::ErrMaxDataChannelID), 473u);
  EXPECT_EQ(index_of(Kind::UnexpectedEndOfBuffer), 474u);
  EXPECT_EQ(index_of(Kind::Sec1), 665u);
  EXPECT_EQ(index_of(Kind::OtherRtcpErr), 677u);
  EXPECT_EQ(index_of(Kind::Other), 691u);
}

// One built error and the exact text its to_string() must return.
struct TextCase {
  Error error;
  std::string text;
};

TEST(TransportErrorSet, MessageTexts) {
  // Texts are compared character for character, so rewording a message means changing it here too.
  // Cases with two numbers use different values to show which argument lands where:
  // StapASizeLargerThanBuffer(9, 4) must print 9 as the declared size and 4 as the buffer. Text
  // passed in as a field is copied as it stands, so the "{}" in Other("plain {} text") survives.
  // Other("") and a default-built Error both give an empty message.
  const std::vector<TextCase> cases = {
      // One or more of each group.
      {Error::ErrBufferFull(), "buffer: full"},
      {Error::ErrTimeout(), "i/o timeout"},
      {Error::ErrAlreadyClosed(), "already closed"},
      {Error::ErrNoInterface(), "no interface is available"},
      {Error::HandshakeInProgress(), "tls handshake is in progress"},
      {Error::ReservedExportKeyingMaterial(), "export_keying_material can not be used with a reserved label"},
      {Error::PacketTooShort(), "Packet too short to be read"},
      {Error::BadVersion(), "Invalid packet version"},
      {Error::ErrHeaderSizeInsufficient(), "RTP header size insufficient"},
      {Error::ErrShortPacket(), "packet is not large enough"},
      {Error::ErrDuplicated(), "duplicated packet"},
      {Error::ErrFailedToVerifyAuthTag(), "failed to verify auth tag"},
      {Error::ErrAttributeNotFound(), "attribute not found"},
      {Error::ErrIntegrityMismatch(), "integrity check failed"},
      {Error::ErrMaxRetriesExceeded(), "turn: max retries exceeded"},
      {Error::ErrShortBuffer(), "too short buffer"},
      {Error::ErrAllRetransmissionsFailed(), "all retransmissions failed"},
      {Error::ErrNoCandidatePairs(), "no candidate pairs available"},
      {Error::ErrAddressParseFailed(), "failed to parse address"},
      {Error::ErrInvalidMac(), "invalid mac"},
      {Error::ErrAlertFatalOrClose(), "Alert is Fatal or Close Notify"},
      {Error::EndpointStopping(), "endpoint stopping"},
      {Error::NoServerConfig(), "no server config"},
      {Error::UnknownProtocol(), "Unknow Protocol"},
      {Error::ErrNilStream(), "stream is nil"},
      {Error::ErrIncompleteFrameHeader(), "incomplete frame header"},
      {Error::ErrDataIsNotH264Stream(), "data is not a H264 bitstream"},
      {Error::ErrMDNSConnectionClosed(), "mDNS: connection is closed"},
      {Error::ErrTooManyPtr(), "mDNS: too many pointers (>10)"},
      {Error::ErrConnectionClosed(), "connection closed"},
      {Error::ErrDataChannelNotOpen(), "data channel is not open yet"},
      {Error::ErrSCTPNotEstablished(), "SCTP is not established"},
      {Error::ErrClosedPipe(), "DataChannel is not opened"},
      {Error::SdpEmptyTimeDescription(), "sdp: empty time_descriptions"},
      {Error::CodecNotFound(), "codec not found"},
      // The association's texts, first, last and a spread between.
      {Error::ErrChunkHeaderTooSmall(), "raw is too small for a SCTP chunk"},
      {Error::ErrChunkHeaderPaddingNonZero(), "chunk PADDING is non-zero at offset"},
      {Error::ErrChunkTypeNotCt(), "ChunkType is not of type ctError"},
      {Error::ErrHeartbeatAckNotHeartbeatInfo(),
       "heartbeat Ack must have one param, and it should be a HeartbeatInfo"},
      {Error::ErrParamPacketTooShort(), "packet to short"},
      {Error::ErrInitAdvertisedReceiver1500(),
       "INIT ACK Advertised Receiver Window Credit (a_rwnd) must be >= 1500"},
      {Error::ErrChecksumMismatch(), "checksum mismatch theirs"},
      {Error::ErrUnexpectedQState(), "unexpected q state (should've been selected)"},
      {Error::ErrInitChunkVerifyTagNotZero(),
       "init chunk expects a verification tag of 0 on the packet when out-of-the-blue"},
      {Error::ErrStreamCreateFailed(), "Failed to create a stream with identifier"},
      {Error::ErrEof(), "Io EOF"},
      {Error::ErrMaxDataChannelID(), "Max Data Channel ID"},
      // Variants with fields.
      {Error::Hash("sha"), "export_keying_material hash: sha"},
      {Error::PoisonError("lock"), "mutex poison: lock"},
      {Error::StapASizeLargerThanBuffer(9, 4), "STAP-A declared size(9) is larger than buffer(4)"},
      {Error::NaluTypeIsNotHandled(31), "nalu type 31 is currently not handled"},
      {Error::SrtpMasterKeyLength(16, 14), "SRTP Master Key must be len 16, got 14"},
      {Error::SrtpSaltLength(14, 2), "SRTP Salt must be len 14, got 2"},
      {Error::ExtMapParse("x"), "SyntaxError: x"},
      {Error::SsrcMissingFromSrtp(4294967295u), "ssrc 4294967295 not exist in srtp_ssrc_state"},
      {Error::SrtpSsrcDuplicated(1, 65535), "srtp ssrc=1 index=65535: duplicated"},
      {Error::SrtcpSsrcDuplicated(7, 300), "srtcp ssrc=7 index=300: duplicated"},
      {Error::SsrcMissingFromSrtcp(5), "ssrc 5 not exist in srtcp_ssrc_state"},
      {Error::StreamWithSsrcExists(6), "Stream with ssrc 6 exists"},
      {Error::SrtpTooSmall(3, 12), "too short SRTP packet: only 3 bytes, expected > 12 bytes"},
      {Error::SrtcpTooSmall(3, 8), "too short SRTCP packet: only 3 bytes, expected > 8 bytes"},
      {Error::RtcpInvalidLengthAuthTag(2, 10), "too short auth tag: only 2 bytes, expected > 10 bytes"},
      {Error::ErrFragmentBufferOverflow(70000, 65536),
       "Fragment buffer overflow. New size 70000 is greater than specified max 65536"},
      {Error::InvalidDnsName("a..b"), "invalid DNS name: a..b"},
      {Error::InvalidRemoteAddress(SocketAddr(IpAddr::v4(10, 0, 0, 1), 5000)),
       "invalid remote address: 10.0.0.1:5000"},
      {Error::InvalidRemoteAddress(SocketAddr(IpAddr::v6_loopback(), 443)),
       "invalid remote address: [::1]:443"},
      {Error::ErrParamTypeUnhandled(49159), "unhandled ParamType: 49159"},
      {Error::ErrAbortChunk("user initiated abort"),
       "abort chunk, with following errors: user initiated abort"},
      {Error::UnexpectedEndOfBuffer(1, 0),
       "DataChannel message is not long enough to determine type: (expected: 1, actual: 0)"},
      {Error::InvalidMessageType(255), "Unknown MessageType 255"},
      {Error::InvalidChannelType(9), "Unknown ChannelType 9"},
      {Error::InvalidPayloadProtocolIdentifier(0), "Unknown PayloadProtocolIdentifier 0"},
      {Error::RangeError("x"), "Range error x"},
      {Error::ErrSignalingStateProposedTransitionInvalid("stable->pranswer"),
       "invalid proposed signaling state transition: stable->pranswer"},
      {Error::SdpInvalidSyntax("v=1"), "SdpInvalidSyntax: v=1"},
      {Error::SdpInvalidValue("m"), "SdpInvalidValue: m"},
      {Error::ParseExtMap("a=extmap"), "parse extmap: a=extmap"},
      {Error::InvalidPEM("no begin line"), "invalid PEM: no begin line"},
      {Error::OtherRtcpErr("x"), "Other RTCP Err: x"},
      {Error::OtherRtpErr("x"), "Other RTP Err: x"},
      {Error::OtherSrtpErr("x"), "Other SRTP Err: x"},
      {Error::OtherStunErr("x"), "Other STUN Err: x"},
      {Error::OtherTurnErr("x"), "Other TURN Err: x"},
      {Error::OtherIceErr("x"), "Other ICE Err: x"},
      {Error::OtherDtlsErr("x"), "Other DTLS Err: x"},
      {Error::OtherSctpErr(""), "Other SCTP Err: "},
      {Error::OtherDataChannelErr("x"), "Other DataChannel Err: x"},
      {Error::OtherInterceptorErr("x"), "Other Interceptor Err: x"},
      {Error::OtherMediaErr("x"), "Other Media Err: x"},
      {Error::OtherMdnsErr("x"), "Other mDNS Err: x"},
      {Error::OtherSdpErr("x"), "Other SDP Err: x"},
      {Error::OtherPeerConnectionErr("x"), "Other PeerConnection Err: x"},
      {Error::Other(""), ""},
      {Error::Other("plain {} text"), "plain {} text"},
      {Error(), ""},
  };
  // The debug form is printed on failure because the message may not identify the case: some texts
  // are empty, and others belong to several variants.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.error.debug_string();
}

TEST(TransportErrorSet, SeveralVariantsShareOneText) {
  // Four different kinds give the same message, so code that has to tell them apart must look at
  // the kind and not at the text.
  for (const Error& e : {Error::ErrParseParamTypeFailed(), Error::ErrParamHeaderParseFailed(),
                         Error::ErrInitChunkParseParamTypeFailed(), Error::ErrChunkParseParamTypeFailed()}) {
    EXPECT_EQ(e.to_string(), "failed to parse param type");
  }
  EXPECT_EQ(Error::ErrIoEOF().to_string(), "Io EOF");
  // A shared text does not make two variants equal.
  EXPECT_NE(Error::ErrEof(), Error::ErrIoEOF());
  EXPECT_NE(Error::ErrParseParamTypeFailed(), Error::ErrChunkParseParamTypeFailed());
}

TEST(TransportErrorSet, SyntaxErrorMarksOneCharacter) {
  // The text is cut into three: the characters before the position, the marked one between the
  // arrows, and the rest. For "abc" and 1 these are "a", "b" and "c". A position at or past the
  // end marks nothing and keeps the whole text in front, so 3 and 1000 give the same result. In
  // the accented word, position 2 is the first "l", although byte 2 lies inside the two-byte
  // character before it. When adding cases, note that a C++ hex escape swallows every hex digit
  // that follows it.
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::SyntaxError("abc", 1), "a --> b <-- c"},
      {Error::SyntaxError("abc", 0), " --> a <-- bc"},
      {Error::SyntaxError("abc", 2), "ab --> c <-- "},
      {Error::SyntaxError("abc", 3), "abc -->  <-- "},
      {Error::SyntaxError("abc", 1000), "abc -->  <-- "},
      {Error::SyntaxError("", 0), " -->  <-- "},
      // Positions count characters, never bytes.
      {Error::SyntaxError("h\xC3\xA9llo", 1), "h --> \xC3\xA9 <-- llo"},
      {Error::SyntaxError("h\xC3\xA9llo", 2), "h\xC3\xA9 --> l <-- lo"},
      {Error::SyntaxError("\xF0\x9F\x98\x80x", 0), " --> \xF0\x9F\x98\x80 <-- x"},
      {Error::SyntaxError("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC --> \xE2\x82\xAC <-- "},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text) << e.debug_string();
  // Quotes inside a text field are escaped in the debug form, so the end of the field stays
  // recognisable.
  EXPECT_EQ(Error::SyntaxError("a\"b", 1).debug_string(), "SyntaxError { s: \"a\\\"b\", p: 1 }");
}

TEST(TransportErrorSet, DiagnosticForms) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::ErrBufferFull(), "ErrBufferFull"},
      {Error::SrtpMasterKeyLength(16, 14), "SrtpMasterKeyLength(16, 14)"},
      {Error::ErrFragmentBufferOverflow(70000, 65536),
       "ErrFragmentBufferOverflow { new_size: 70000, max_size: 65536 }"},
      {Error::UnexpectedEndOfBuffer(4, 1), "UnexpectedEndOfBuffer { expected: 4, actual: 1 }"},
      {Error::ErrParamTypeUnhandled(5), "ErrParamTypeUnhandled { typ: 5 }"},
      {Error::InvalidMessageType(3), "InvalidMessageType(3)"},
      {Error::SrtcpSsrcDuplicated(7, 300), "SrtcpSsrcDuplicated(7, 300)"},
      {Error::Other("say \"hi\"\n\t\\ \x01"), "Other(\"say \\\"hi\\\"\\n\\t\\\\ \\u{1}\")"},
      {Error::InvalidRemoteAddress(SocketAddr(IpAddr::v4(127, 0, 0, 1), 5000)),
       "InvalidRemoteAddress(127.0.0.1:5000)"},
      {Error::Io(IoError(OsError(IoErrorKind::InvalidInput, "bad"))),
       "Io(IoError(Custom { kind: InvalidInput, error: \"bad\" }))"},
      {Error::ParseInt(ParseIntError(ParseIntError::Kind::InvalidDigit)),
       "ParseInt(ParseIntError { kind: InvalidDigit })"},
      {Error::ParseIp(AddrParseError(AddrParseError::Kind::Socket)), "ParseIp(AddrParseError(Socket))"},
      {Error::Sec1(ForeignError("Sec1Error", "point not on curve")),
       "Sec1(Sec1Error(\"point not on curve\"))"},
      {Error::P256(P256Error()), "P256(P256Error(EllipticCurveError(\"elliptic curve error\")))"},
      {Error::Std(StdError(Error::ErrTimeout())), "Std(StdError(ErrTimeout))"},
  };
  for (const auto& [e, form] : cases) EXPECT_EQ(e.debug_string(), form);

  const Error os = Error::from_io(OsError::from_errno(ENOENT));
  EXPECT_EQ(os.kind(), Kind::Io);
  // rfind() with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The comparison stops before the message because the system's wording differs
  // between platforms, and the code goes through std::to_string because errno numbers do too.
  EXPECT_EQ(os.debug_string().rfind("Io(IoError(Os { code: " + std::to_string(ENOENT) + ", kind: NotFound, message: \"", 0), 0u)
      << os.debug_string();
}

// Some variants pass the wrapped text through unchanged, as Sec1 does with "bad point". Others put
// a prefix in front, as Url does when "empty host" becomes "url parse: empty host".
TEST(TransportErrorSet, WrappedErrorsShowTheirOwnText) {
  const ForeignError cert("CertificateError", "key too small");
  EXPECT_EQ(Error::Sec1(ForeignError("Sec1Error", "bad point")).to_string(), "bad point");
  EXPECT_EQ(Error::P256(P256Error()).to_string(), "elliptic curve error");
  EXPECT_EQ(Error::CertificateGeneration(cert).to_string(), "key too small");
  // The text of a general error already includes its cause, joined by a colon, and wrapping it in
  // StdError keeps that whole text.
  EXPECT_EQ(Error::Std(StdError(qs::Error("inner", qs::Error("why")))).to_string(), "inner: why");
  EXPECT_EQ(Error::Aes(ForeignError::invalid_length()).to_string(), "invalid length");
  EXPECT_EQ(Error::AesGcm(ForeignError::aead()).to_string(), "aes gcm: aead error");
  EXPECT_EQ(Error::ParseIp(AddrParseError(AddrParseError::Kind::Ip)).to_string(),
            "parse ip: invalid IP address syntax");
  EXPECT_EQ(Error::ParseInt(ParseIntError(ParseIntError::Kind::Empty)).to_string(),
            "parse int: cannot parse an integer from empty text");
  EXPECT_EQ(Error::Url(ForeignError("UrlError", "empty host")).to_string(), "url parse: empty host");
  // Two good bytes come before 0xFF, so the bad sequence starts at index 2, and it is one byte
  // long.
  auto bad = Utf8Error::check({'a', 'b', 0xFF});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(Error::Utf8(*bad).to_string(), "utf8: invalid utf-8 sequence of 1 bytes from index 2");

  const Error io = Error::from_io(OsError::from_errno(ECONNREFUSED));
  EXPECT_EQ(io.to_string().rfind("io error: ", 0), 0u);
  // The prefix and the code in parentheses are checked separately, leaving out the platform's own
  // wording between them.
  EXPECT_NE(io.to_string().find("(os error " + std::to_string(ECONNREFUSED) + ")"), std::string::npos);
}

TEST(TransportErrorSet, CauseChains) {
  // Io: the transport error, then the IoError with the same text, then the
  // operating system's error.
  const Error io = Error::from_io(OsError::from_errno(ECONNREFUSED));
  // source() gives a plain pointer that nothing here frees; io stays in scope for as long as
  // wrapper and os are read.
  const Cause* wrapper = io.source();
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(io.cause(), wrapper);
  EXPECT_EQ(wrapper->to_string(), io.to_string());
  EXPECT_EQ(wrapper->debug_string().rfind("IoError(Os {", 0), 0u);
  const Cause* os = wrapper->source();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ("io error: " + os->to_string(), io.to_string());
  EXPECT_EQ(os->source(), nullptr);
  // The base form leaves the repeated text out.
  const qs::Error base = to_base(io);
  EXPECT_EQ(base.text(), io.to_string());
  ASSERT_EQ(base.causes().size(), 1u);
  EXPECT_EQ(base.causes()[0], os->to_string());
  EXPECT_EQ(chain_to_string(io), base.to_string());

  // Std ends the chain at the StdError.
  const Error std_err = Error::Std(StdError(ForeignError("X", "x", ForeignError("Y", "y"))));
  ASSERT_NE(std_err.source(), nullptr);
  EXPECT_EQ(std_err.source()->source(), nullptr);

  // P256: the P256Error, then the elliptic-curve error.
  const Error p256 = Error::P256(P256Error());
  ASSERT_NE(p256.source(), nullptr);
  ASSERT_NE(p256.source()->source(), nullptr);
  EXPECT_EQ(p256.source()->source()->debug_string(), "EllipticCurveError(\"elliptic curve error\")");

  // The other wrapped variants return the foreign error itself (with its own
  // causes behind it).
  const Error cert = Error::CertificateGeneration(ForeignError("CertificateError", "outer", ForeignError("Inner", "inner")));
  ASSERT_NE(cert.source(), nullptr);
  EXPECT_EQ(cert.source()->to_string(), "outer");
  ASSERT_NE(cert.source()->source(), nullptr);
  EXPECT_EQ(cert.source()->source()->to_string(), "inner");
  // The error and its direct source both read "outer", and the repeat is left out as in the Io
  // case; otherwise this would be "outer: outer: inner".
  EXPECT_EQ(chain_to_string(cert), "outer: inner");
  // The Utf8 case dereferences the result of check() directly, which relies on a lone 0xC0 being
  // invalid. Well-formed bytes there would give an empty optional.
  for (const Error& e : {Error::AesGcm(ForeignError::aead()), Error::Aes(ForeignError::invalid_length()),
                         Error::ParseIp(AddrParseError(AddrParseError::Kind::Ip)),
                         Error::ParseInt(ParseIntError(ParseIntError::Kind::Zero)),
                         Error::Url(ForeignError("UrlError", "u")), Error::Sec1(ForeignError("S", "s")),
                         Error::Utf8(*Utf8Error::check({0xC0}))}) {
    EXPECT_NE(e.source(), nullptr) << e.debug_string();
  }

  // InvalidPEM holds a text, not an error; texts and numbers have no cause.
  EXPECT_EQ(Error::InvalidPEM("x").source(), nullptr);
  EXPECT_EQ(Error::Other("x").source(), nullptr);
  EXPECT_EQ(Error::OtherSctpErr("x").source(), nullptr);
  EXPECT_EQ(Error::SrtpTooSmall(1, 2).source(), nullptr);
  EXPECT_EQ(Error::InvalidRemoteAddress(SocketAddr()).source(), nullptr);
}

TEST(TransportErrorSet, Equality) {
  EXPECT_EQ(Error::ErrChunkTooShort(), Error::ErrChunkTooShort());
  // Both ways of building a variant without fields, by kind and by named factory, must give equal
  // errors.
  EXPECT_EQ(*Error::unit(Kind::ErrChunkTooShort), Error::ErrChunkTooShort());
  EXPECT_NE(Error::ErrChunkTooShort(), Error::ErrChunkTypeNotSack());
  EXPECT_EQ(Error::SrtpTooSmall(1, 2), Error::SrtpTooSmall(1, 2));
  EXPECT_NE(Error::SrtpTooSmall(1, 2), Error::SrtpTooSmall(2, 1));
  // Equal field values are not enough: the kinds differ, so the errors do.
  EXPECT_NE(Error::SrtpTooSmall(1, 2), Error::SrtcpTooSmall(1, 2));
  EXPECT_EQ(Error::Other("a"), Error::Other("a"));
  EXPECT_NE(Error::Other("a"), Error::OtherSctpErr("a"));
  EXPECT_NE(Error::Other("a"), Error::Other("b"));
  EXPECT_EQ(Error::SyntaxError("ab", 1), Error::SyntaxError("ab", 1));
  EXPECT_NE(Error::SyntaxError("ab", 1), Error::SyntaxError("ab", 0));
  const SocketAddr a(IpAddr::v4(127, 0, 0, 1), 1);
  EXPECT_EQ(Error::InvalidRemoteAddress(a), Error::InvalidRemoteAddress(a));
  // The same IP with another port is a different address, so the port takes part in the
  // comparison.
  EXPECT_NE(Error::InvalidRemoteAddress(a), Error::InvalidRemoteAddress(SocketAddr(a.ip(), 2)));

  // Io compares the kinds only: different codes of one kind are equal.
  EXPECT_EQ(Error::from_io(OsError::from_errno(EACCES)), Error::from_io(OsError::from_errno(EPERM)));
  // One side comes from an errno and the other from a kind with a text of its own; they are equal
  // because neither the code nor the text is compared.
  EXPECT_EQ(Error::from_io(OsError::from_errno(ECONNREFUSED)),
            Error::from_io(OsError(IoErrorKind::ConnectionRefused, "refused")));
  EXPECT_NE(Error::from_io(OsError::from_errno(ENOENT)), Error::from_io(OsError::from_errno(EACCES)));

  // Std and P256 are never equal, not even to themselves.
  const Error s = Error::Std(StdError(Error::ErrTimeout()));
  // Compares an object with itself, so operator== must not take a shortcut for identical
  // addresses. Code that has to recognise a Std or P256 error should compare kind() instead.
  EXPECT_FALSE(s == s);
  EXPECT_FALSE(Error::P256(P256Error()) == Error::P256(P256Error()));
  const Error p = Error::P256(P256Error());
  EXPECT_FALSE(p == p);

  // The other foreign errors compare by their own equality.
  EXPECT_EQ(Error::Sec1(ForeignError("S", "t")), Error::Sec1(ForeignError("S", "t")));
  EXPECT_NE(Error::Sec1(ForeignError("S", "t")), Error::Sec1(ForeignError("S", "u")));
  EXPECT_EQ(Error::ParseInt(ParseIntError(ParseIntError::Kind::Zero)),
            Error::ParseInt(ParseIntError(ParseIntError::Kind::Zero)));
}

TEST(TransportErrorSet, Utf8ErrorFindsTheFirstBadSequence) {
  // One malformed input and what check() must report: valid_up_to is the number of good bytes
  // before the bad sequence, and error_len is the length of that sequence, or empty when the input
  // ends before the character is complete.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t valid_up_to;
    std::optional<std::uint8_t> error_len;
  };
  EXPECT_FALSE(Utf8Error::check({'o', 'k', 0xC3, 0xA9}).has_value());
  // Empty input counts as valid, so check() reports no error.
  EXPECT_FALSE(Utf8Error::check({}).has_value());
  // The length covers the bytes that could still have begun a character. In E2 82 28, E2 opens a
  // three-byte character and 82 fits, but 28 does not, giving 2; in E2 28 A1 the second byte
  // already fails, giving 1. After ED the second byte may go up to 9F and after F4 up to 8F, so A0
  // and 90 fail at once. A cut-off end has no length, because more input could still complete it.
  const std::vector<Case> cases = {
      {{'a', 'b', 0xFF}, 2, 1},
      {{0xC0, 0x80}, 0, 1},               // overlong
      {{0xED, 0xA0, 0x80}, 0, 1},         // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, 0, 1},   // above U+10FFFF
      {{0xE2, 0x28, 0xA1}, 0, 1},
      {{0xE2, 0x82, 0x28}, 0, 2},
      {{'x', 0xE2, 0x82}, 1, std::nullopt},  // ends inside a character
  };
  for (const auto& c : cases) {
    const auto e = Utf8Error::check(c.bytes);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->valid_up_to(), c.valid_up_to);
    EXPECT_EQ(e->error_len(), c.error_len);
    // The error keeps the whole input, including the valid part in front, so a caller can get the
    // original bytes back.
    EXPECT_EQ(e->bytes(), c.bytes);
  }
  EXPECT_EQ(Utf8Error::check({'x', 0xE2, 0x82})->to_string(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(Utf8Error::check({'a', 0xFF})->debug_string(),
            "FromUtf8Error { bytes: [97, 255], error: Utf8Error { valid_up_to: 1, error_len: Some(1) } }");
}

// A small fallible step for the test below: values above 9 become an error, and the rest are
// returned as they are.
Result<int> parse_small(int v) {
  if (v > 9) return unexpected(Error::ErrInvalidChunkSize());
  return v;
}

// Shows an error passing through a caller. QS_TRY yields the value on success and otherwise
// returns the error from this function at once. For (2, 30) the first call gives 2, the second
// fails, and the sum is not reached; if a fails, b is not looked at.
Result<int> add_small(int a, int b) {
  const int x = QS_TRY(parse_small(a));
  const int y = QS_TRY(parse_small(b));
  return x + y;
}

TEST(TransportErrorSet, TravelsInResultsFormatsAndCrossesThreads) {
  EXPECT_EQ(*add_small(2, 3), 5);
  const auto r = add_small(2, 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::ErrInvalidChunkSize());
  // Formatting with fmt uses the message text, not the debug form.
  EXPECT_EQ(fmt::format("[Client] {}", r.error()), "[Client] invalid chunk size");

  Result<void> none = unexpected(Error::ErrTryAgain());
  EXPECT_EQ(none.error().to_string(), "try again");

  // A copy shares the immutable wrapped error; both can be read on two threads.
  const Error original = Error::Std(StdError(Error::Other("shared")));
  Error copy = original;
  std::string seen;
  // The copy is moved into the thread's lambda, while seen is captured by reference and must
  // therefore outlive the thread.
  std::thread t([moved = std::move(copy), &seen] { seen = moved.to_string(); });
  // Reads the original before join(), so that the two reads may overlap. Moving this below the
  // join would leave the sharing untested.
  const std::string here = original.to_string();
  // seen may be read only after this: join() both waits for the thread and makes its write visible
  // here.
  t.join();
  EXPECT_EQ(seen, "shared");
  EXPECT_EQ(here, "shared");
}

}  // namespace
}  // namespace qs::error
