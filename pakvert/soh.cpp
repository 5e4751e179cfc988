// The clock's state-of-health channels and the map lines of the streams
// beside the packet channels. A state-of-health channel holds one integer
// per packet of its source channel, at the packet's begin time: a regular
// series at the source's packet rate. It is a channel of the table like any
// other, written by the same output path, so its files, names and flags
// follow the same rules; only its timing is not judged on its own: its
// timeseries begins and breaks with its source's, its start is fixed when
// the source's is, and its records carry the source's flags.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <search.h>
#include <string>
#include <vector>

#include "channels.h"
#include "run_state.h"
#include "soh.h"

namespace {

struct SohKindName {
    const char *prefix;
    SohKind kind;
};
constexpr SohKindName SohKinds[] = {
    {"@LCQ:", SohKind::Quality}, {"@LCE:", SohKind::Error}, {"@LCS:", SohKind::Status}};

// Bits of a clock status sample.
enum : int {
    StatusInit = 1 << 0,
    StatusAvail = 1 << 1,
    StatusPps = 1 << 2,
    StatusLocked = 1 << 3,
    StatusSuspect = 1 << 4,
    StatusLeapSecond = 1 << 5,
};

int sohOf(int j) {
    for (size_t k = 0; k < pakvert_run().sohStreams.size(); ++k) {
        if (pakvert_run().sohStreams[k].index == j)
            return static_cast<int>(k);
    }
    return -1;
}

int clampToInt32(double value) {
    if (!(value > INT_MIN))
        return INT_MIN;
    if (!(value < INT_MAX))
        return INT_MAX;
    return static_cast<int>(std::lround(value));
}

int statusBits(const NUV10_TTAG &tag) {
    int bits = 0;
    bits |= tag.status.init ? StatusInit : 0;
    bits |= tag.status.avail ? StatusAvail : 0;
    bits |= tag.status.locked ? StatusLocked : 0;
    bits |= tag.status.suspect ? StatusSuspect : 0;
    if (tag.type == NUV10_TIMER_MERL) {
        bits |= tag.merl.status.pps ? StatusPps : 0;
        bits |= tag.merl.status.leapsec ? StatusLeapSecond : 0;
    } else if (tag.type == NUV10_TIMER_DUX) {
        bits |= tag.dux.status.pps ? StatusPps : 0;
    }
    return bits;
}

// Quality of the source's sample `sample` in its quality runs; 0 while it
// is not known.
int qualityAt(const KIT_QUALITY_RUN *runs, int count, long sample) {
    int quality = 100;
    for (int k = 0; k < count && runs[k].first <= sample; ++k)
        quality = runs[k].quality;
    return std::max(quality, 0);
}

// The header of the one-sample packet a source packet gives its
// state-of-health channels: its begin time, the packet interval as sample
// interval, 32-bit integers.
NUV10_TSHDR sampleHeader(const NUV10_TSHDR &source) {
    NUV10_TSHDR hdr = source;
    hdr.nsamp = 1;
    hdr.nsint = source.nsint * static_cast<UINT64>(source.nsamp);
    hdr.sint = source.sint * source.nsamp;
    hdr.srate = hdr.sint > 0 ? 1.0 / hdr.sint : 0.0;
    hdr.datatype = NUV10_DATA_INT32;
    hdr.cmn.end = hdr.cmn.beg;
    hdr.tols = hdr.tofs;
    hdr.cmn.ttag.end = hdr.cmn.ttag.beg;
    return hdr;
}

// What the state-of-health channel takes over from its source at each
// packet: whether the start of their common timeseries is known, and the
// flags of its records.
void followFlags(SohStream &stream) {
    hash_info &soh = h[stream.index];
    const hash_info &source = h[stream.sourceIndex];
    soh.first_offset = source.first_offset;
    soh.curr_offset = source.curr_offset;
    soh.is_questionable_ttag = source.is_questionable_ttag;
    soh.first_pkt_timed = source.first_pkt_timed;
    soh.pkt_timed = source.pkt_timed;
    soh.start_leap_seconds = source.start_leap_seconds;
}

// ... and before each write: the start time of the timeseries, fixed since,
// and the timing quality of the source's packets, now known also for
// packets that waited for it.
void followSource(SohStream &stream) {
    followFlags(stream);
    hash_info &soh = h[stream.index];
    const hash_info &source = h[stream.sourceIndex];
    if (soh.ts_npkt == 0 || soh.shdr == nullptr)
        return;
    soh.first_ihdr.cmn.beg = source.first_ihdr.cmn.beg;
    soh.first_ihdr.tofs = source.first_ihdr.tofs;
    soh.first_ihdr.cmn.ttag.beg = source.first_ihdr.cmn.ttag.beg;
    INT_TIME start = nepoch_to_int(soh.first_ihdr.cmn.beg);
    if (soh.start_leap_seconds != 0)
        start = add_time(start, soh.start_leap_seconds, 0);
    soh.shdr->hdrtime = start;
    soh.shdr->begtime = start;

    int count = 0;
    const KIT_QUALITY_RUN *runs = pakvert_quality_runs(stream.sourceIndex, &count);
    std::vector<KIT_QUALITY_RUN> sohRuns;
    for (size_t n = 0; n < stream.sourceSample.size(); ++n) {
        const int quality = qualityAt(runs, count, stream.sourceSample[n]);
        if (sohRuns.empty() || sohRuns.back().quality != quality)
            sohRuns.push_back({static_cast<long long>(n), quality});
    }
    pakvert_quality_replace(stream.index, sohRuns.data(), static_cast<int>(sohRuns.size()));
    if (stream.kind != SohKind::Quality || soh.databuf.p_int == nullptr)
        return;
    // The samples still buffered: those after the ones that left the buffer.
    const long long first = pakvert_samples_before_buffer(stream.index);
    for (int k = 0; k < soh.nout; ++k) {
        const long long n = first + k;
        if (n < static_cast<long long>(stream.sourceSample.size()))
            soh.databuf.p_int[k] = qualityAt(runs, count, stream.sourceSample[n]);
    }
}

// Writes the state-of-health channel's timeseries, as its source's is
// written at a break. PAKVERT_WRITE_FAILED or PAKVERT_RUN_ENDS when the
// input or run must end.
int writeTimeseries(SohStream &stream, bool &failed) {
    const int j = stream.index;
    if (h[j].shdr == nullptr || h[j].ts_npkt == 0)
        return 0;
    followSource(stream);
    if (pakvert_open_output_file(j) != 0)
        failed = true;
    const int written = pakvert_cvt_and_out(j);
    if (written == PAKVERT_WRITE_FAILED || written == PAKVERT_RUN_ENDS)
        return written;
    if (written != 0)
        failed = true;
    return 0;
}

} // namespace

std::string pakvert_soh_map_line(const char *name, const char *sncl, int lineno) {
    if (std::strcmp(name, "@LOG") == 0) {
        pakvert_log_map(sncl);
        return std::string();
    }
    for (const SohKindName &kind : SohKinds) {
        const size_t prefix = std::strlen(kind.prefix);
        if (std::strncmp(name, kind.prefix, prefix) != 0)
            continue;
        const std::string source = name + prefix;
        if (source.empty() || source.size() >= sizeof(NUV10_TSHDR::cname))
            return std::string("state-of-health stream ") + name +
                   " needs a source channel of 1 to 6 characters after the ':'";
        SohStream stream;
        stream.kind = kind.kind;
        stream.name = name;
        stream.source = source;
        stream.sncl = sncl;
        stream.line = lineno;
        pakvert_run().sohStreams.push_back(std::move(stream));
        return std::string();
    }
    return std::string("unknown stream ") + pakvert_printable_name(name) +
           " (the lines beginning with '@' are @LOG, @LCQ:SRC, @LCE:SRC and @LCS:SRC)";
}

BOOL pakvert_soh_map_done(void (*refuse)(int lineno, const std::string &why)) {
    std::vector<SohStream> taken;
    for (SohStream &stream : pakvert_run().sohStreams) {
        ENTRY wanted{};
        wanted.key = const_cast<char *>(stream.source.c_str());
        const ENTRY *found = hsearch(wanted, FIND);
        if (found == nullptr) {
            refuse(stream.line, "state-of-health stream " + stream.name + ": source channel " +
                                    pakvert_printable_name(stream.source.c_str()) +
                                    " is not mapped to a stream in the map file");
            continue;
        }
        if (num_sncl >= PAKVERT_NCHAN) {
            refuse(stream.line, "more than " + std::to_string(PAKVERT_NCHAN) + " channels");
            continue;
        }
        // Not in the lookup table: no packet is looked up to this channel.
        char *key = strdup(stream.name.c_str());
        if (key == nullptr) {
            std::fprintf(stderr, "Error: entering hash entry for %s\n", stream.name.c_str());
            return FALSE;
        }
        const int j = num_sncl++;
        hash_info &rec = h[j];
        rec.key = key;
        std::snprintf(rec.sncl, sizeof rec.sncl, "%s", stream.sncl.c_str());
        rec.index = j;
        pakvert_hash_reset(j);
        stream.index = j;
        stream.sourceIndex = static_cast<const hash_info *>(found->data)->index;
        taken.push_back(std::move(stream));
    }
    pakvert_run().sohStreams = std::move(taken);
    return TRUE;
}

BOOL pakvert_soh_channel(int i) { return sohOf(i) >= 0 ? TRUE : FALSE; }

int pakvert_soh_break(int i, BOOL reset_seq_no, bool &failed) {
    for (SohStream &stream : pakvert_run().sohStreams) {
        if (stream.sourceIndex != i)
            continue;
        if (const int written = writeTimeseries(stream, failed); written != 0)
            return written;
        stream.restart = true;
        stream.resetSeqNo = reset_seq_no != FALSE;
    }
    return 0;
}

int pakvert_soh_packet(int i, const NUV10_TSHDR &hdr, REAL64 error, bool &failed) {
    // One packet record, reused: it is large.
    static NUV10_TS sample;
    const hash_info &source = h[i];
    for (SohStream &stream : pakvert_run().sohStreams) {
        if (stream.sourceIndex != i)
            continue;
        const int j = stream.index;
        hash_info &soh = h[j];
        sample.hdr = sampleHeader(hdr);
        if (soh.shdr == nullptr) {
            soh.shdr = pakvert_create_hdr(&sample.hdr, j);
            if (soh.shdr == nullptr) {
                std::fprintf(stderr, "Error: unable to create mSEED header\n");
                return PAKVERT_RUN_ENDS;
            }
            stream.restart = true;
            stream.resetSeqNo = true;
        } else if (soh.ts_npkt > 0 && sample.hdr.nsint != soh.curr_ihdr.nsint) {
            // Packets of another length: another rate of the series, which
            // begins anew here if its source's timeseries does not.
            if (!stream.restart) {
                if (const int written = writeTimeseries(stream, failed); written != 0)
                    return written;
                stream.restart = true;
                stream.resetSeqNo = false;
            }
            if (!pakvert_take_rate(j, &sample.hdr)) {
                std::fprintf(stderr, "Error: %s: no memory for the header of the new rate\n",
                             soh.sncl);
                return PAKVERT_RUN_ENDS;
            }
        }
        if (stream.restart) {
            pakvert_reset_timeseries(j, &sample.hdr, TRUE, stream.resetSeqNo ? TRUE : FALSE);
            soh.is_first_pkt = FALSE;
            stream.restart = false;
            stream.sourceSample.clear();
        }
        int value = 0;
        switch (stream.kind) {
        case SohKind::Quality:
            value = std::max(source.pkt_quality, 0); // until known, set by followSource
            break;
        case SohKind::Error:
            value = clampToInt32(error * 1e6);
            break;
        case SohKind::Status:
            value = statusBits(hdr.cmn.ttag.beg);
            break;
        }
        sample.data.int32[0] = value;
        soh.pkt_quality = source.pkt_quality;
        followFlags(stream);
        stream.sourceSample.push_back(source.ts_nsamp - hdr.nsamp);
        if (!pakvert_pkt_add(j, sample, error, source.pkt_timed))
            return PAKVERT_RUN_ENDS;
    }
    return 0;
}

void pakvert_soh_sync(void) {
    for (SohStream &stream : pakvert_run().sohStreams)
        followSource(stream);
}
