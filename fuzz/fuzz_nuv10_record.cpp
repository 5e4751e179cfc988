// The packet library on hostile bytes: nuv10ReadRecord frames every record
// of the input, once reading whole packets and once in header-only mode
// (TSheaders), and every decoder and text renderer is run on each framed
// record. Each record is copied into a heap block of exactly its length, so
// that a decoder reading past what the framing delivered is caught.
//
// Input: a NUV10 packet stream, as written by tools/nuv10synth.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "nuv10.h"

namespace {

constexpr std::size_t RenderCapacity = 1024; // what the renderers promise to fit in

struct Decoded {
    NUV10_CMNHDR cmn;
    NUV10_TS ts;
    NUV10_LM lm;
    NUV10_CF cf;
};

// The state carried from one time-series packet to the next, as a listing
// and the increment check use it.
struct Listing {
    NUV10_TTAG_HISTORY history;
    NUV10_TSHDR previous;
    bool havePrevious = false;
};

FILE *nullOutput() {
    static FILE *output = std::fopen("/dev/null", "w");
    fuzz::check(output != nullptr, "cannot open /dev/null");
    return output;
}

void checkRendered(const char *text, const char *buffer) {
    fuzz::check(text == buffer, "renderer did not write into the caller's buffer");
    fuzz::check(std::memchr(buffer, '\0', RenderCapacity) != nullptr, "rendered text too long");
}

void renderTimeSeries(NUV10_TS &ts) {
    std::unique_ptr<char[]> line(new char[RenderCapacity]);
    checkRendered(nuv10TSHDRtoString(&ts.hdr, line.get()), line.get());
    checkRendered(nuv10TStoString(&ts, line.get()), line.get());
    fuzz::check(nuv10DataTypeString(&ts.hdr) != nullptr, "no sample type name");
    // The renderers' own buffers, as callers without one use them.
    fuzz::check(std::strlen(nuv10TStoString(&ts, nullptr)) < RenderCapacity, "static text");
}

void checkTimeSeries(NUV10_TS &ts, int length, Listing &listing) {
    const NUV10_TSHDR &hdr = ts.hdr;
    const int body = hdr.cmn.nbytes - (NUV10_TSHDR_LEN - NUV10_CMNHDR_LEN);
    fuzz::check(hdr.nsamp >= 0 && hdr.nbytes >= 0 && hdr.nbytes <= body,
                "decoded samples exceed the packet's data area");
    fuzz::check(NUV10_CMNHDR_LEN + hdr.cmn.nbytes <= length, "data area beyond the record");
    renderTimeSeries(ts);

    int sign = 0;
    UINT64 error = 0;
    nuv10TtagIncrErr(nullptr, &ts.hdr, &sign, &error);
    if (listing.havePrevious)
        nuv10TtagIncrErr(&listing.previous, &ts.hdr, &sign, &error);
    nuv10ClockQuality(&ts.hdr.cmn.ttag.beg);
    nuv10ClockQuality(&ts.hdr.cmn.ttag.end);
    nuv10PrintTSttag(nullOutput(), &ts, &listing.history);
    listing.previous = ts.hdr;
    listing.havePrevious = true;
}

void decodeRecord(const UINT8 *buffer, int length, int type, Decoded &decoded, Listing &listing) {
    std::vector<UINT8> record(buffer, buffer + length);
    UINT8 *start = record.data();

    const int cmnLength = nuv10UnpackCmnHdr(start, &decoded.cmn);
    if (type != NUV10_TYPE_OSKLOG) {
        // The reader framed the record on this very header.
        fuzz::check(cmnLength == NUV10_CMNHDR_LEN, "framed header does not decode");
        fuzz::check(NUV10_CMNHDR_LEN + decoded.cmn.nbytes == length, "length differs from header");
        std::unique_ptr<char[]> line(new char[RenderCapacity]);
        checkRendered(nuv10CMNHDRtoString(&decoded.cmn, line.get()), line.get());
        nuv10HaveOrigSeqno(&decoded.cmn);
    }

    nuv10UnpackTSHdr(start, &decoded.ts.hdr);
    if (nuv10UnpackTS(start, &decoded.ts))
        checkTimeSeries(decoded.ts, length, listing);
    if (nuv10UnpackLM(start, &decoded.lm)) {
        fuzz::check(std::memchr(decoded.lm.text, '\0', sizeof decoded.lm.text) != nullptr,
                    "log message text not terminated");
    }
    if (nuv10UnpackCF(start, &decoded.cf)) {
        fuzz::check(decoded.cf.nbytes >= 0 && decoded.cf.nbytes <= NUV10_MAXDATLEN &&
                        decoded.cf.nbytes <= length - NUV10_CMNHDR_LEN,
                    "configuration data exceeds the packet");
    }

    // The in-place edits stay inside the record.
    const int seqnoOffset = nuv10SeqnoOffset(start);
    fuzz::check(seqnoOffset == -1 || (seqnoOffset >= 0 && seqnoOffset + 4 <= length),
                "sequence number outside the record");
    const int tstampOffset = nuv10TstampOffset(start);
    fuzz::check(tstampOffset == -1 || (tstampOffset >= 0 && tstampOffset + 4 <= length),
                "time stamp outside the record");
    nuv10InsertSeqno32(start, 0x01020304);
}

void readStream(const std::uint8_t *data, std::size_t size, BOOL headersOnly) {
    static std::unique_ptr<Decoded> decoded(new Decoded);
    std::vector<UINT8> buffer(NUV10_MAXPKTLEN);
    Listing listing;
    nuv10InitTtagHistory(&listing.history);
    fuzz::File input = fuzz::openBytes(data, size);
    // Every call consumes at least the four preamble bytes or ends the input.
    for (std::size_t calls = 0; calls <= size / NUV10_PREAMBLE_LEN + 1; ++calls) {
        int type = NUV10_TYPE_UNKNOWN;
        const int length = nuv10ReadRecord(input.get(), buffer.data(),
                                           static_cast<int>(buffer.size()), &type, headersOnly);
        fuzz::check(nuv10ErrorString(length) != nullptr, "no text for a return code");
        if (length == NUV10_EOF)
            return;
        if (length < 0)
            continue;
        fuzz::check(length <= NUV10_MAXPKTLEN, "record longer than the buffer");
        decodeRecord(buffer.data(), length, type, *decoded, listing);
    }
    fuzz::fail("the reader did not reach the end of the input");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    readStream(data, size, FALSE);
    readStream(data, size, TRUE);
    return 0;
}
