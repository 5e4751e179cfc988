// Test packet writer: lays NUV10 packets out byte by byte from the wire
// layouts, independently of the library's decoders. Reserved bytes are filled
// with 0xEE so that a decoder reading at a wrong offset sees garbage.
#ifndef PAKVERT_TESTS_NUV10_PACKET_WRITER_H
#define PAKVERT_TESTS_NUV10_PACKET_WRITER_H

#include "nuv10.h"
#include "util.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuv10test {

using Bytes = std::vector<UINT8>;

// Collects bytes in data. Each writer appends and returns *this, so a wire layout reads as one
// chain of fields in order.
class ByteWriter {
  public:
    ByteWriter &u8(UINT8 value) {
        data.push_back(value);
        return *this;
    }
    // Multi-byte fields use the library's utilPack functions, so their byte order is whatever
    // those functions write.
    ByteWriter &u16(UINT16 value) { return put(value, utilPackUINT16); }
    ByteWriter &i16(INT16 value) { return put(value, utilPackINT16); }
    ByteWriter &u32(UINT32 value) { return put(value, utilPackUINT32); }
    ByteWriter &i32(INT32 value) { return put(value, utilPackINT32); }
    ByteWriter &u64(UINT64 value) { return put(value, utilPackUINT64); }
    ByteWriter &real32(REAL32 value) { return put(value, utilPackREAL32); }
    ByteWriter &real64(REAL64 value) { return put(value, utilPackREAL64); }
    // Exactly width bytes: the text, then zero bytes.
    ByteWriter &chars(std::string_view text, std::size_t width) {
        // Text longer than width is cut off at width.
        for (std::size_t index = 0; index < width; ++index) {
            data.push_back(index < text.size() ? static_cast<UINT8>(text[index]) : 0);
        }
        return *this;
    }
    ByteWriter &fill(std::size_t count, UINT8 value) {
        data.insert(data.end(), count, value);
        return *this;
    }
    ByteWriter &reserved(std::size_t count) { return fill(count, 0xEE); }
    ByteWriter &append(const Bytes &bytes) {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }

    Bytes data;

  private:
    // pack writes into scratch and returns how many bytes it wrote, and only that many are
    // appended. Eight bytes hold the widest fields, UINT64 and REAL64.
    template <typename Value> ByteWriter &put(Value value, int (*pack)(UINT8 *, Value)) {
        UINT8 scratch[8];
        const int count = pack(scratch, value);
        data.insert(data.end(), scratch, scratch + count);
        return *this;
    }
};

// Put writes these fields in declaration order: 4+4+2+2+2+2+4+2 = 22 bytes.
struct DuxWire {
    UINT32 ext = 0;
    UINT32 sec = 0;
    UINT16 msc = 0;
    UINT16 status = 0;
    UINT16 pll = 0;
    UINT16 phase = 0;
    UINT32 epochSec = 0;
    UINT16 epochMsc = 0;
};

// Written as 4+8+8+2 = 22 bytes, the same size as DuxWire, so subformats 2/3 and 6/7 share a
// layout.
struct MerlWire {
    UINT32 ext = 0;
    UINT64 sys = 0;
    UINT64 pps = 0;
    UINT16 status = 0;
};

// Written as 4+4+4+4+4+2+1+1 = 24 bytes.
struct Q330Wire {
    UINT32 seqno = 0;
    INT32 sec = 0;
    INT32 usec = 0;
    INT32 index = 0;
    INT32 delay = 0;
    INT16 loss = 0;
    UINT8 bitmap = 0;
    UINT8 percent = 0;
};

// Written as 8+1+1 = 10 bytes.
struct GenWire {
    UINT64 tstamp = 0;
    UINT8 receiver = 0;
    UINT8 generic = 0;
};

// Tag fields default to zero, so a tag the test leaves alone is written as zeros.
inline void Put(ByteWriter &out, const DuxWire &tag) {
    out.u32(tag.ext).u32(tag.sec).u16(tag.msc).u16(tag.status).u16(tag.pll).u16(tag.phase);
    out.u32(tag.epochSec).u16(tag.epochMsc);
}
inline void Put(ByteWriter &out, const MerlWire &tag) {
    out.u32(tag.ext).u64(tag.sys).u64(tag.pps).u16(tag.status);
}
inline void Put(ByteWriter &out, const Q330Wire &tag) {
    out.u32(tag.seqno).i32(tag.sec).i32(tag.usec).i32(tag.index).i32(tag.delay).i16(tag.loss);
    out.u8(tag.bitmap).u8(tag.percent);
}
inline void Put(ByteWriter &out, const GenWire &tag) {
    out.u64(tag.tstamp).u8(tag.receiver).u8(tag.generic);
}

// Everything a common header of any subformat may carry; each subformat
// writes only its own fields.
struct Header {
    // Written as its first two characters. "OSK" instead writes two fixed bytes.
    std::string type = "TS";
    UINT8 revision = 10;
    UINT8 subformat = 1;
    UINT16 boxid = 0x1A2B;
    UINT64 serialno = 0x0102030405060708ULL;
    DuxWire dux;
    DuxWire duxEnd; // subformat 0 only
    MerlWire merl;
    Q330Wire q330;
    GenWire gen;
    UINT32 seqno = 0x11223344;
    UINT32 tstamp = 0x55667788;
    UINT32 origseqno = 0x99AABBCC;
    std::string src = "10.4"; // subformat 4's four source bytes
    std::string station = "STA";
    std::string network = "NT";
    UINT16 nbytes = 0;
};

// Every branch must fill 46 bytes after the 4-byte preamble. For example, subformat 1 is 2 boxid +
// 22 dux + 20 reserved + 2 nbytes. Subformat 0 has two time tags and no nbytes.
inline Bytes CommonHeader(const Header &h) {
    ByteWriter out;
    if (h.type == "OSK") {
        out.u8(0x49).u8(0xB6);
    } else {
        out.chars(h.type, 2);
    }
    out.u8(h.revision).u8(h.subformat);
    switch (h.subformat) {
    case 0:
        out.u16(h.boxid);
        Put(out, h.dux);
        Put(out, h.duxEnd);
        break;
    case 1:
        out.u16(h.boxid);
        Put(out, h.dux);
        out.reserved(20).u16(h.nbytes);
        break;
    case 2:
    case 3:
        out.u16(h.boxid);
        // Chooses which tag overload is written. Both tags are 22 bytes, so the rest of the layout
        // is the same.
        h.subformat == 2 ? Put(out, h.dux) : Put(out, h.merl);
        out.u32(h.seqno).u32(h.tstamp).reserved(12).u16(h.nbytes);
        break;
    case 4:
        out.u64(h.serialno);
        Put(out, h.q330);
        out.u32(h.seqno).u32(h.tstamp).chars(h.src, 4).u16(h.nbytes);
        break;
    case 5:
    case 8:
        out.chars(h.station, 4).chars(h.network, 2);
        Put(out, h.gen);
        if (h.subformat == 5) {
            out.reserved(28);
        } else {
            out.u32(h.seqno).u32(h.tstamp).reserved(20);
        }
        out.u16(h.nbytes);
        break;
    case 6:
    case 7:
        out.u16(h.boxid);
        h.subformat == 6 ? Put(out, h.dux) : Put(out, h.merl);
        out.u32(h.seqno).u32(h.tstamp).u32(h.origseqno).reserved(8).u16(h.nbytes);
        break;
    default: // an undecodable subformat still occupies a whole header
        out.reserved(44).u16(h.nbytes);
        break;
    }
    // Catches any branch whose field sizes do not add up to the header length.
    if (out.data.size() != NUV10_CMNHDR_LEN) {
        throw std::logic_error("common header is not 50 bytes");
    }
    return out.data;
}

struct Series {
    std::string strm = "BHZ";
    UINT8 format = 0x00;
    UINT8 gain = 1;
    // Written as given, whatever the number of sample bytes.
    UINT16 nsamp = 0;
    INT16 factor = 40;
    INT16 multiplier = 1;
};

// A time-series packet whose data area holds `samples` and `slack` more bytes;
// nbytes is set from them (subformat 0 ignores it and is always 974).
inline Bytes TsPacket(Header h, const Series &s, const Bytes &samples, std::size_t slack = 0) {
    // h is a copy, so forcing the type does not change the caller's header.
    h.type = "TS";
    // 14 is the series preamble written below: 6 stream + 1 format + 1 gain + 2 nsamp + 2 factor +
    // 2 multiplier. For example, 400 sample bytes and 4 slack give 418. The cast wraps sizes above
    // 65535.
    h.nbytes = static_cast<UINT16>(14 + samples.size() + slack);
    ByteWriter out;
    out.append(CommonHeader(h));
    out.chars(s.strm, 6).u8(s.format).u8(s.gain).u16(s.nsamp).i16(s.factor).i16(s.multiplier);
    out.append(samples).fill(slack, 0x5A);
    return out.data;
}

// A non-time-series packet of the given type with a body of `body` bytes.
inline Bytes PlainPacket(Header h, const std::string &type, std::size_t body) {
    h.type = type;
    h.nbytes = static_cast<UINT16>(body);
    ByteWriter out;
    out.append(CommonHeader(h));
    // Body bytes count up from 0 and wrap after 255.
    for (std::size_t index = 0; index < body; ++index) {
        out.u8(static_cast<UINT8>(index));
    }
    return out.data;
}

// Four fixed bytes, then fill, for NUV10_OSKLOG_LEN bytes in all.
inline Bytes OskLogRecord(UINT8 fill) {
    ByteWriter out;
    out.u8(0x49).u8(0xB6).u8(0x00).u8(0x63).fill(NUV10_OSKLOG_LEN - 4, fill);
    return out.data;
}

// Joins packets in order into one stream.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct FileCloser {
    // Lets FilePtr close the stream when it goes out of scope.
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// An anonymous stdio stream holding bytes, positioned at its start.
inline FilePtr StreamOf(const Bytes &bytes) {
    // The temporary file disappears once it is closed. A short write throws, and fp closes the
    // file as the exception leaves.
    FilePtr fp(std::tmpfile());
    if (!fp || std::fwrite(bytes.data(), 1, bytes.size(), fp.get()) != bytes.size()) {
        throw std::runtime_error("cannot make a temporary stream");
    }
    // Rewinds so the reader starts at the first packet byte.
    std::rewind(fp.get());
    return fp;
}

} // namespace nuv10test

#endif // PAKVERT_TESTS_NUV10_PACKET_WRITER_H
