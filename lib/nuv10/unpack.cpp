// Decoding of NUV10 common headers (subformats 0 to 8), their time tags,
// time-series, log-message and configuration packets. Everything works in place on the caller's
// buffer and records; nothing is allocated.
#include "nuv10.h"

#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr NUV_EXTRA default_extra = {FALSE, 0, 0, 0, {' ', ' '}};

// Subformat 4 packets whose source field holds this marker carry no source.
constexpr UINT8 UndefinedSrc[4] = {'1', '0', '.', '4'};

constexpr UINT64 NoSerialno = ~UINT64{0};
constexpr UINT16 NoBoxid = 0xFFFF;

// A subformat-2 configuration packet declaring this length really holds 974
// bytes; the same count is implied by subformat 0, which has no length field.
constexpr int MisdeclaredCfLength = 11788;
constexpr int FixedPacketLength = 974;

// Bytes of the time-series fields that follow the common header.
constexpr int TsFieldsLength = NUV10_TSHDR_LEN - NUV10_CMNHDR_LEN;

// Cursor over wire bytes: each read goes through the big-endian unpackers and
// advances by the count they report.
class WireReader {
  public:
    explicit WireReader(const UINT8 *start) : start_(start), ptr_(start) {}

    UINT8 u8() { return *ptr_++; }
    UINT16 u16() {
        UINT16 value;
        ptr_ += utilUnpackUINT16(ptr_, &value);
        return value;
    }
    INT16 i16() {
        INT16 value;
        ptr_ += utilUnpackINT16(ptr_, &value);
        return value;
    }
    UINT32 u32() {
        UINT32 value;
        ptr_ += utilUnpackUINT32(ptr_, &value);
        return value;
    }
    INT32 i32() {
        INT32 value;
        ptr_ += utilUnpackINT32(ptr_, &value);
        return value;
    }
    UINT64 u64() {
        UINT64 value;
        ptr_ += utilUnpackUINT64(ptr_, &value);
        return value;
    }
    void bytes(void *dest, int length) {
        ptr_ += utilUnpackBytes(ptr_, static_cast<UINT8 *>(dest), length);
    }
    void skip(int length) { ptr_ += length; }
    // Hands the cursor to a nested decoder that reports its own count.
    const UINT8 *here() const { return ptr_; }
    void advance(int count) { ptr_ += count; }
    int consumed() const { return static_cast<int>(ptr_ - start_); }

  private:
    const UINT8 *start_;
    const UINT8 *ptr_;
};

BOOL Bit(unsigned word, int bit) { return ((word >> bit) & 1U) ? TRUE : FALSE; }

int UnpackDuxClockStatus(const UINT8 *start, NUV10_DUX_CLOCK_STATUS *status) {
    WireReader in(start);
    const UINT16 raw = in.u16();
    status->raw = raw;
    status->pps = Bit(raw, 0);
    status->pll = Bit(raw, 1);
    status->avail = Bit(raw, 2);
    status->locked = Bit(raw, 3);
    status->init = Bit(raw, 4) ? FALSE : TRUE;
    status->rtt_fail = Bit(raw, 5);
    status->type = static_cast<UINT8>((raw >> 6) & 0x03);
    status->suspect = Bit(raw, 8);
    status->receiver = static_cast<UINT8>((raw >> 9) & 0x3F);
    return in.consumed();
}

int UnpackMerlClockStatus(const UINT8 *start, NUV10_MERL_CLOCK_STATUS *status) {
    WireReader in(start);
    const UINT16 raw = in.u16();
    status->raw = raw;
    status->pps = Bit(raw, 0);
    status->avail = Bit(raw, 1);
    status->init = Bit(raw, 2) ? FALSE : TRUE;
    status->suspect = Bit(raw, 3);
    status->receiver = static_cast<UINT8>((raw >> 4) & 0x0F);
    status->locked = Bit(raw, 8);
    status->leapsec = Bit(raw, 9);
    return in.consumed();
}

int UnpackDuxTtag(const UINT8 *start, NUV10_DUXTTAG *dux) {
    WireReader in(start);
    dux->ext = in.u32();
    dux->sys.sec = in.u32();
    dux->sys.msc = in.u16();
    in.advance(UnpackDuxClockStatus(in.here(), &dux->status));
    dux->pll = in.u16();
    dux->phase = in.u16();
    dux->epoch.sec = in.u32();
    dux->epoch.msc = in.u16();
    return in.consumed();
}

int UnpackMerlTtag(const UINT8 *start, NUV10_MERLTAG *merl) {
    WireReader in(start);
    merl->ext = in.u32();
    merl->sys = in.u64();
    merl->pps = in.u64();
    in.advance(UnpackMerlClockStatus(in.here(), &merl->status));
    return in.consumed();
}

int UnpackQ330Ttag(const UINT8 *start, NUV10_Q330TAG *q330) {
    WireReader in(start);
    q330->seqno = in.u32();
    q330->offset.sec = in.i32();
    q330->offset.usec = in.i32();
    q330->offset.index = in.i32();
    q330->delay = in.i32();
    q330->loss = static_cast<UINT16>(in.i16());
    q330->qual.bitmap = in.u8();
    q330->qual.percent = in.u8();
    return in.consumed();
}

int UnpackGenericTtag(const UINT8 *start, NUV10_GENTAG *gen) {
    WireReader in(start);
    gen->tstamp = in.u64();
    gen->status.receiver = in.u8();
    gen->status.generic = in.u8();
    return in.consumed();
}

// Reads a Dux or Merl begin tag and sets the tag type.
void UnpackDuxBeg(WireReader &in, NUV10_CMNHDR *hdr) {
    hdr->ttag.beg.type = NUV10_TIMER_DUX;
    in.advance(UnpackDuxTtag(in.here(), &hdr->ttag.beg.dux));
    hdr->ttag.beg.derived = FALSE;
}

void UnpackMerlBeg(WireReader &in, NUV10_CMNHDR *hdr) {
    hdr->ttag.beg.type = NUV10_TIMER_MERL;
    in.advance(UnpackMerlTtag(in.here(), &hdr->ttag.beg.merl));
    hdr->ttag.beg.derived = FALSE;
}

// Station (4 bytes) and network (2 bytes) names of subformats 5 and 8, packed
// into serialno so that its first bytes read as the terminated station name.
void UnpackNames(WireReader &in, NUV10_CMNHDR *hdr) {
    UINT8 packed[sizeof(hdr->serialno)] = {};
    in.bytes(packed, 4);
    in.bytes(packed + 5, 2);
    std::memcpy(&hdr->serialno, packed, sizeof(packed));
}

// Subformats 1 to 8 carry a single tag; the end tag starts as its copy.
int FinishSingleTag(WireReader &in, NUV10_CMNHDR *hdr) {
    hdr->nbytes = in.u16();
    hdr->ttag.end = hdr->ttag.beg;
    return in.consumed();
}

int UnpackCmnHdr0(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 0;
    hdr->boxid = in.u16();
    hdr->serialno = NoSerialno;
    UnpackDuxBeg(in, hdr);
    hdr->ttag.end.type = NUV10_TIMER_DUX;
    in.advance(UnpackDuxTtag(in.here(), &hdr->ttag.end.dux));
    hdr->ttag.end.derived = FALSE;
    hdr->extra.valid = FALSE;
    hdr->nbytes = FixedPacketLength;
    return in.consumed();
}

int UnpackCmnHdr1(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 1;
    hdr->boxid = in.u16();
    hdr->serialno = NoSerialno;
    UnpackDuxBeg(in, hdr);
    in.skip(20);
    hdr->extra.valid = FALSE;
    return FinishSingleTag(in, hdr);
}

int UnpackCmnHdr2(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 2;
    hdr->boxid = in.u16();
    hdr->serialno = NoSerialno;
    UnpackDuxBeg(in, hdr);
    hdr->extra.seqno = in.u32();
    hdr->extra.tstamp = in.u32();
    in.skip(12);
    hdr->extra.valid = TRUE;
    const int count = FinishSingleTag(in, hdr);
    if (hdr->type == NUV10_TYPE_CF && hdr->nbytes == MisdeclaredCfLength) {
        hdr->nbytes = FixedPacketLength;
    }
    return count;
}

int UnpackCmnHdr3(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 3;
    hdr->boxid = in.u16();
    hdr->serialno = NoSerialno;
    UnpackMerlBeg(in, hdr);
    hdr->extra.seqno = in.u32();
    hdr->extra.tstamp = in.u32();
    in.skip(12);
    hdr->extra.valid = (hdr->extra.seqno != 0 || hdr->extra.tstamp != 0) ? TRUE : FALSE;
    return FinishSingleTag(in, hdr);
}

int UnpackCmnHdr4(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 4;
    hdr->boxid = NoBoxid;
    hdr->serialno = in.u64();
    hdr->ttag.beg.type = NUV10_TIMER_Q330;
    in.advance(UnpackQ330Ttag(in.here(), &hdr->ttag.beg.q330));
    hdr->ttag.beg.derived = FALSE;
    hdr->extra.seqno = in.u32();
    hdr->extra.tstamp = in.u32();
    if (std::memcmp(in.here(), UndefinedSrc, sizeof(UndefinedSrc)) == 0) {
        in.skip(sizeof(UndefinedSrc));
    } else {
        in.skip(2);
        in.bytes(hdr->extra.src, 2);
    }
    hdr->extra.valid = TRUE;
    return FinishSingleTag(in, hdr);
}

int UnpackCmnHdr5(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 5;
    hdr->boxid = NoBoxid;
    UnpackNames(in, hdr);
    hdr->ttag.beg.type = NUV10_TIMER_GENERIC;
    in.advance(UnpackGenericTtag(in.here(), &hdr->ttag.beg.gen));
    hdr->ttag.beg.derived = FALSE;
    in.skip(28);
    hdr->extra.valid = FALSE;
    return FinishSingleTag(in, hdr);
}

int UnpackCmnHdr6(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 6;
    hdr->boxid = in.u16();
    hdr->serialno = NoSerialno;
    UnpackDuxBeg(in, hdr);
    hdr->extra.seqno = in.u32();
    hdr->extra.tstamp = in.u32();
    hdr->extra.origseqno = in.u32();
    in.skip(8);
    hdr->extra.valid = TRUE;
    return FinishSingleTag(in, hdr);
}

int UnpackCmnHdr7(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 7;
    hdr->boxid = in.u16();
    hdr->serialno = NoSerialno;
    UnpackMerlBeg(in, hdr);
    hdr->extra.seqno = in.u32();
    hdr->extra.tstamp = in.u32();
    hdr->extra.origseqno = in.u32();
    in.skip(8);
    hdr->extra.valid = (hdr->extra.seqno != 0 || hdr->extra.tstamp != 0) ? TRUE : FALSE;
    return FinishSingleTag(in, hdr);
}

int UnpackCmnHdr8(const UINT8 *start, NUV10_CMNHDR *hdr) {
    WireReader in(start);
    in.skip(NUV10_PREAMBLE_LEN);
    hdr->subformat = 8;
    hdr->boxid = NoBoxid;
    UnpackNames(in, hdr);
    hdr->ttag.beg.type = NUV10_TIMER_GENERIC;
    in.advance(UnpackGenericTtag(in.here(), &hdr->ttag.beg.gen));
    hdr->ttag.beg.derived = FALSE;
    hdr->extra.seqno = in.u32();
    hdr->extra.tstamp = in.u32();
    in.skip(20);
    hdr->extra.valid = TRUE;
    return FinishSingleTag(in, hdr);
}

using CmnHdrDecoder = int (*)(const UINT8 *, NUV10_CMNHDR *);
constexpr CmnHdrDecoder CmnHdrDecoders[NUV10_MAX_SUBFORMAT + 1] = {
    UnpackCmnHdr0, UnpackCmnHdr1, UnpackCmnHdr2, UnpackCmnHdr3, UnpackCmnHdr4,
    UnpackCmnHdr5, UnpackCmnHdr6, UnpackCmnHdr7, UnpackCmnHdr8,
};

// Sample interval in nanoseconds from the wire's rate factor and multiplier:
// positive values are rates (samples per second), negative ones periods.
UINT64 sint(INT16 fact, INT16 mult) {
    constexpr UINT64 NanosecPerSec = 1000000000;
    if (fact == 0 || mult == 0) {
        return 0;
    }
    const auto magnitude = [](INT16 value) {
        return static_cast<UINT64>(value < 0 ? -value : value);
    };
    if (fact > 0 && mult > 0) {
        return (NanosecPerSec / magnitude(fact)) * magnitude(mult);
    }
    if (fact > 0) {
        return (magnitude(mult) * NanosecPerSec) / magnitude(fact);
    }
    return (magnitude(fact) * NanosecPerSec) / magnitude(mult);
}

struct SampleLayout {
    int datatype;
    int size;  // bytes per sample, on the wire and in the store
    int limit; // most samples the store holds
};

constexpr SampleLayout SampleLayouts[] = {
    {NUV10_DATA_INT32, 4, NUV10_MAXSAMP_INT32},   {NUV10_DATA_INT16, 2, NUV10_MAXSAMP_INT16},
    {NUV10_DATA_INT8, 1, NUV10_MAXSAMP_INT8},     {NUV10_DATA_REAL64, 8, NUV10_MAXSAMP_REAL64},
    {NUV10_DATA_REAL32, 4, NUV10_MAXSAMP_REAL32},
};

const SampleLayout *LayoutOf(int type) {
    for (const SampleLayout &layout : SampleLayouts) {
        if (layout.datatype == type) {
            return &layout;
        }
    }
    return nullptr;
}

int datatype(int subformat, UINT8 descriptor) {
    switch ((descriptor >> 4) & 0x03) {
    case 0:
        return NUV10_DATA_INT32;
    case 1:
        return NUV10_DATA_INT16;
    case 2:
        return subformat == 3 ? NUV10_DATA_REAL64 : NUV10_DATA_INT8;
    default:
        return NUV10_DATA_REAL32;
    }
}

void SetStationName(NUV10_TSHDR *hdr) {
    const NUV10_CMNHDR &cmn = hdr->cmn;
    if (cmn.subformat == 5 || cmn.subformat == 8) {
        UINT8 packed[sizeof(cmn.serialno)];
        std::memcpy(packed, &cmn.serialno, sizeof(packed));
        constexpr std::size_t maxLength = sizeof(hdr->sname) - 1;
        std::size_t length = 0;
        while (length < maxLength && packed[length] != 0) {
            hdr->sname[length] = static_cast<char>(packed[length]);
            ++length;
        }
        hdr->sname[length] = '\0';
    } else if (cmn.boxid == NoBoxid) {
        std::snprintf(hdr->sname, sizeof(hdr->sname), "%04x",
                      static_cast<unsigned>(cmn.serialno & 0xFFFF));
    } else {
        std::snprintf(hdr->sname, sizeof(hdr->sname), "%04x", static_cast<unsigned>(cmn.boxid));
    }
}

// Decodes count samples of one type through its unpacker into host order.
template <typename Sample, int (*Unpack)(const UINT8 *, Sample *)>
int UnpackSamples(const UINT8 *ptr, Sample *dest, int count) {
    for (int index = 0; index < count; ++index) {
        ptr += Unpack(ptr, dest + index);
    }
    return count * static_cast<int>(sizeof(Sample));
}

int UnpackInt8Samples(const UINT8 *ptr, INT8 *dest, int count) {
    std::memcpy(dest, ptr, static_cast<std::size_t>(count));
    return count;
}

// Log and configuration packets name their source by box id, also where the
// subformat has none (then "ffff").
template <std::size_t Size> void BoxidName(char (&sname)[Size], UINT16 boxid) {
    std::snprintf(sname, Size, "%04x", static_cast<unsigned>(boxid));
}

// Bytes of a log message's length field and of a configuration packet's
// sequence number and done word, at the start of their bodies.
constexpr int LmLengthField = 2;
constexpr int CfFieldsLength = 4;

} // namespace

extern "C" {

int nuv10Type(UINT8 *raw) {
    if (raw == nullptr) {
        return NUV10_TYPE_UNKNOWN;
    }
    if (raw[0] == 0x49 && raw[1] == 0xB6) {
        return NUV10_TYPE_OSKLOG;
    }
    if (raw[2] != NUV10_FORMAT) {
        return NUV10_TYPE_UNKNOWN;
    }
    struct Letters {
        char first, second;
        int type;
    };
    static constexpr Letters types[] = {
        {'T', 'S', NUV10_TYPE_TS},
        {'C', 'A', NUV10_TYPE_CA},
        {'C', 'F', NUV10_TYPE_CF},
        {'L', 'M', NUV10_TYPE_LM},
    };
    for (const Letters &entry : types) {
        if (raw[0] == static_cast<UINT8>(entry.first) &&
            raw[1] == static_cast<UINT8>(entry.second)) {
            return entry.type;
        }
    }
    return NUV10_TYPE_UNKNOWN;
}

int nuv10UnpackCmnHdr(UINT8 *start, NUV10_CMNHDR *cmnhdr) {
    cmnhdr->type = nuv10Type(start);
    if (cmnhdr->type == NUV10_TYPE_UNKNOWN) {
        return 0;
    }
    cmnhdr->format = NUV10_FORMAT;
    cmnhdr->extra = default_extra;
    const int subformat = start[3];
    if (subformat > NUV10_MAX_SUBFORMAT) {
        return 0;
    }
    const int count = CmnHdrDecoders[subformat](start, cmnhdr);
    nuv10CompleteTimeTag(&cmnhdr->ttag.beg);
    nuv10CompleteTimeTag(&cmnhdr->ttag.end);
    cmnhdr->beg = cmnhdr->ttag.beg.epoch + NUV10_EPOCH_1999;
    cmnhdr->end = cmnhdr->ttag.end.epoch + NUV10_EPOCH_1999;
    return count;
}

int nuv10UnpackTSHdr(UINT8 *start, NUV10_TSHDR *tshdr) {
    if (nuv10UnpackCmnHdr(start, &tshdr->cmn) == 0 || tshdr->cmn.type != NUV10_TYPE_TS) {
        return 0;
    }
    // The time-series fields are part of the declared body; a packet too
    // short to hold them ends before them, so whatever lies there (another
    // packet's bytes, or nothing at all) is not this packet's.
    if (tshdr->cmn.nbytes < TsFieldsLength) {
        return 0;
    }
    WireReader in(start + NUV10_CMNHDR_LEN);
    in.bytes(tshdr->dl.strm, 6);
    tshdr->dl.format = in.u8();
    tshdr->dl.gain = in.u8();
    tshdr->dl.nsamp = in.u16();
    tshdr->dl.srate.factor = in.i16();
    tshdr->dl.srate.multiplier = in.i16();

    SetStationName(tshdr);
    tshdr->dl.strm[6] = '\0';
    std::memcpy(tshdr->cname, tshdr->dl.strm, sizeof(tshdr->cname));

    tshdr->nsint = sint(tshdr->dl.srate.factor, tshdr->dl.srate.multiplier);
    tshdr->sint = static_cast<double>(tshdr->nsint) / 1e9;
    tshdr->srate = tshdr->nsint != 0 ? 1.0 / tshdr->sint : 0.0;
    tshdr->gain = tshdr->dl.gain;
    tshdr->nsamp = tshdr->dl.nsamp;

    // The last sample lies nsamp - 1 intervals after the first; a packet
    // without samples spans nothing (the count must not wrap below zero).
    const UINT64 intervals = tshdr->nsamp > 0 ? static_cast<UINT64>(tshdr->nsamp - 1) : 0;
    nuv10SetEndTime(&tshdr->cmn, tshdr->nsint * intervals);

    tshdr->tofs = tshdr->cmn.beg;
    tshdr->tols = tshdr->cmn.end;
    tshdr->unused = 0;
    tshdr->datatype = datatype(tshdr->cmn.subformat, tshdr->dl.format);
    tshdr->incerr.nsec = 0;
    tshdr->incerr.samp = 0;
    tshdr->incerr.ok = TRUE;
    return in.consumed() + NUV10_CMNHDR_LEN;
}

BOOL nuv10UnpackTS(UINT8 *start, NUV10_TS *ts) {
    NUV10_TSHDR *hdr = &ts->hdr;
    const int count = nuv10UnpackTSHdr(start, hdr);
    if (hdr->cmn.type == NUV10_TYPE_UNKNOWN) {
        errno = EINVAL;
        return FALSE;
    }
    if (hdr->cmn.type != NUV10_TYPE_TS) {
        errno = 0;
        return FALSE;
    }
    if (count == 0 || hdr->nsamp < 0) {
        errno = EINVAL;
        return FALSE;
    }
    if (hdr->dl.format & 0x01) {
        errno = EOPNOTSUPP;
        return FALSE;
    }

    const UINT8 *samples = start + count;
    const int nsamp = hdr->nsamp;
    const SampleLayout *layout = LayoutOf(hdr->datatype);
    if (layout == nullptr || nsamp > layout->limit) {
        errno = EINVAL;
        return FALSE;
    }
    // Samples are decoded only from the packet's own data area: beyond it
    // lie bytes of no packet or of an earlier one in the caller's buffer.
    if (nsamp * layout->size > hdr->cmn.nbytes - TsFieldsLength) {
        errno = EINVAL;
        return FALSE;
    }
    switch (hdr->datatype) {
    case NUV10_DATA_INT32:
        hdr->nbytes = UnpackSamples<INT32, utilUnpackINT32>(samples, ts->data.int32, nsamp);
        break;
    case NUV10_DATA_INT16:
        hdr->nbytes = UnpackSamples<INT16, utilUnpackINT16>(samples, ts->data.int16, nsamp);
        break;
    case NUV10_DATA_INT8:
        hdr->nbytes = UnpackInt8Samples(samples, ts->data.int8, nsamp);
        break;
    case NUV10_DATA_REAL64:
        hdr->nbytes = UnpackSamples<REAL64, utilUnpackREAL64>(samples, ts->data.real64, nsamp);
        break;
    default:
        hdr->nbytes = UnpackSamples<REAL32, utilUnpackREAL32>(samples, ts->data.real32, nsamp);
        break;
    }
    hdr->unused = hdr->cmn.nbytes - TsFieldsLength - hdr->nbytes;
    hdr->incerr.nsec = 0;
    hdr->incerr.samp = 0;
    hdr->incerr.ok = TRUE;
    return TRUE;
}

BOOL nuv10UnpackLM(UINT8 *start, NUV10_LM *lm) {
    if (nuv10UnpackCmnHdr(start, &lm->cmn) == 0 || lm->cmn.type != NUV10_TYPE_LM ||
        lm->cmn.nbytes < LmLengthField) {
        errno = EINVAL;
        return FALSE;
    }
    WireReader in(start + NUV10_CMNHDR_LEN);
    const int length = in.u16();
    // The text must lie inside the packet: past its declared body are the
    // bytes of no packet, or of an earlier one in the caller's buffer.
    if (length > NUV10_MAXDATLEN || length > lm->cmn.nbytes - LmLengthField) {
        errno = EINVAL;
        return FALSE;
    }
    in.bytes(lm->text, length);
    // The last byte is the terminator whatever it holds, so an unterminated
    // message loses its last character rather than running on.
    lm->text[length > 0 ? length - 1 : 0] = '\0';
    BoxidName(lm->sname, lm->cmn.boxid);
    lm->tofs = lm->cmn.beg;
    lm->tols = lm->cmn.end;
    return TRUE;
}

BOOL nuv10UnpackCF(UINT8 *start, NUV10_CF *cf) {
    if (nuv10UnpackCmnHdr(start, &cf->cmn) == 0 || cf->cmn.type != NUV10_TYPE_CF) {
        errno = EINVAL;
        return FALSE;
    }
    WireReader in(start + NUV10_CMNHDR_LEN);
    cf->nbytes = cf->cmn.nbytes - CfFieldsLength;
    if (cf->nbytes < 0 || cf->nbytes > NUV10_MAXDATLEN) {
        errno = EINVAL;
        return FALSE;
    }
    cf->seqno = in.u16();
    cf->done = in.u16();
    in.bytes(cf->data, cf->nbytes);
    BoxidName(cf->sname, cf->cmn.boxid);
    cf->tstamp = cf->cmn.beg;
    return TRUE;
}

int nuv10PackGenericTtag(UINT8 *start, NUV10_GENTAG *gen) {
    UINT8 *ptr = start;
    ptr += utilPackUINT64(ptr, gen->tstamp);
    *ptr++ = gen->status.receiver;
    *ptr++ = gen->status.generic;
    return static_cast<int>(ptr - start);
}

} // extern "C"
