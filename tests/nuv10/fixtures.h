// Packets for the packet library's tests, written by the synthetic stream writer's encoders,
// which share no code with the decoders under test. The defaults give the header fields
// distinct non-zero values and fill reserved bytes with 0xEE and unused sample bytes with 0x5A,
// so that a decoder reading at a wrong offset, or past the samples, sees garbage.
#ifndef PAKVERT_TESTS_NUV10_FIXTURES_H
#define PAKVERT_TESTS_NUV10_FIXTURES_H

#include "nuv10.h"
#include "synth.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuv10fixture {

using Bytes = std::vector<UINT8>;
using nuv10synth::SampleType;

// Writes text into a fixed-width name field, zero padded.
template <std::size_t Width> void SetName(char (&field)[Width], std::string_view text) {
    for (std::size_t index = 0; index < Width; ++index) {
        field[index] = index < text.size() ? text[index] : '\0';
    }
}

// A common header with the tests' defaults. Set the tag of the subformat's family (begin, and
// end in subformat 0): the encoders below write that one.
struct Header : nuv10synth::CommonHeader {
    Header() {
        subformat = 1;
        boxid = 0x1A2B;
        serialno = 0x0102030405060708ULL;
        SetName(station, "STA");
        SetName(network, "NT");
        seqno = 0x11223344;
        tstamp = 0x55667788;
        origseqno = 0x99AABBCC;
        reservedFill = 0xEE;
    }
};

struct Series {
    std::string strm = "BHZ";
    UINT8 format = 0x00; // the data descriptor, written as given
    UINT8 gain = 1;
    UINT16 nsamp = 0; // written as given, whatever the number of samples
    INT16 factor = 40;
    INT16 multiplier = 1;
};

// Sample values and the type whose encoding they are written in.
struct Samples {
    SampleType type = SampleType::Int32;
    std::vector<double> values;
};

inline nuv10synth::CommonHeader WithTagFamilies(nuv10synth::CommonHeader header) {
    nuv10synth::TagFamily family;
    if (nuv10synth::tagFamilyOf(header.subformat, family)) {
        header.begin.family = family;
        header.end.family = family;
    }
    return header;
}

// A time-series packet whose data area holds the samples and then `slack` bytes of 0x5A; nbytes
// follows from them (subformat 0: always 974, the rest of the body also 0x5A).
inline Bytes TsPacket(const Header &h, const Series &s, const Samples &samples,
                      std::size_t slack = 0) {
    nuv10synth::TsBody body;
    SetName(body.stream, s.strm);
    body.descriptor = s.format;
    body.gain = s.gain;
    body.factor = s.factor;
    body.multiplier = s.multiplier;
    body.type = samples.type;
    body.samples = samples.values;
    body.unusedBytes = slack;
    body.unusedFill = 0x5A;
    body.nsampOverride = s.nsamp;
    Bytes out;
    std::string error;
    if (!nuv10synth::encodeTsPacket(WithTagFamilies(h), body, out, error)) {
        throw std::logic_error(error);
    }
    return out;
}

// The header with its nbytes as set, of the given type, followed by body verbatim.
inline Bytes Packet(const Header &h, std::string_view type, const Bytes &body) {
    nuv10synth::CommonHeader header = WithTagFamilies(h);
    SetName(header.type, type);
    Bytes out;
    std::string error;
    if (!nuv10synth::encodePacket(header, body, out, error)) {
        throw std::logic_error(error);
    }
    return out;
}

// A packet of the given type whose body is `body` bytes counting up from 0.
inline Bytes PlainPacket(Header h, std::string_view type, std::size_t body) {
    Bytes bytes(body);
    for (std::size_t index = 0; index < body; ++index) {
        bytes[index] = static_cast<UINT8>(index);
    }
    h.nbytes = static_cast<UINT16>(body);
    return Packet(h, type, bytes);
}

// A subformat-1 header whose fields are 0xEE bytes like its reserved bytes: given an undecodable
// subformat by WithSubformat, nothing of it after the preamble looks like a field.
inline Header AllReserved() {
    Header h;
    h.boxid = 0xEEEE;
    h.begin.dux = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEEEEEE, 0xEEEE};
    return h;
}

// The packet with another subformat byte: the encoders write only the decodable ones.
inline Bytes WithSubformat(Bytes packet, UINT8 subformat) {
    packet.at(3) = subformat;
    return packet;
}

} // namespace nuv10fixture

#endif // PAKVERT_TESTS_NUV10_FIXTURES_H
