#include "dump.h"

#include "kit.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nuv10dump {

namespace {

// Gaps and repeats listed one by one in the summary, per channel.
constexpr std::size_t ListedEvents = 20;

constexpr std::size_t LineCapacity = 1024; // holds every line the library renders

struct TypeName {
    int type;
    const char *name;
};
constexpr TypeName TypeNames[] = {
    {NUV10_TYPE_TS, "TS"}, {NUV10_TYPE_LM, "LM"},     {NUV10_TYPE_CF, "CF"},
    {NUV10_TYPE_CA, "CA"}, {NUV10_TYPE_OSKLOG, "OL"},
};

std::string TimeText(double seconds) {
    char text[64] = {};
    return utilDttostr(seconds, 0, text);
}

// The name without its trailing blanks.
std::string Trimmed(const char *name) {
    std::string text(name);
    text.resize(std::strlen(utilTrimString(text.data())));
    return text;
}

// A CSV field, quoted when it holds a separator, a quote or a line end.
std::string CsvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

const char *Flag(BOOL value) { return value ? "1" : "0"; }

// Explains a reader's refusal beyond the library's short code text.
std::string ReadFailure(int code, const PacketInput &input) {
    std::string text = nuv10ErrorString(code);
    switch (code) {
    case NUV10_IOERR:
        text += ": the input ends or fails inside a record";
        break;
    case NUV10_DATAERR:
        text += ": not a NUV10 record (unknown type, revision or subformat)";
        break;
    case NUV10_EOF:
        text += ": the compressed stream is damaged or cut short";
        break;
    default:
        break;
    }
    const std::string streamError = input.streamError();
    if (!streamError.empty()) {
        text += " (" + streamError + ")";
    }
    return text;
}

// Seconds inserted into UTC after `from` and no later than `to` (seconds
// since 1970 without leap seconds), by the kit's table.
int LeapSecondsBetween(double from, double to) {
    int seconds = 0;
    for (int n = 0; n < kit_leap_second_count(); ++n) {
        const double at = kit_leap_second_nepoch(n);
        seconds += from < at && at <= to ? 1 : 0;
    }
    return seconds;
}

// A begin time within the second after an inserted one: the external
// second stands still there, so it may be the inserted second itself.
bool OnLeapSecond(double begin) {
    for (int n = 0; n < kit_leap_second_count(); ++n) {
        if (std::floor(begin) == kit_leap_second_nepoch(n)) {
            return true;
        }
    }
    return false;
}

// An offset change below this many nanoseconds is no change (the
// converter's default tolerance).
constexpr std::int64_t OffsetTolerance = 250000;
constexpr std::int64_t NanosPerSecond = 1000000000;

// The packet's timing quality as the converter judges it from the packets
// alone: 100 for a good clock whose offset agrees with the one a good clock
// last confirmed (an inserted second lowers it by one second); otherwise 90
// less one per started ten minutes of system time since that confirmation,
// never below 10;
// empty before the channel's first good clock. Tags of other families:
// 100 when their status vouches for the clock, else 0.
std::string TimingQuality(const NUV10_TSHDR &hdr, ChannelRecord &channel) {
    const NUV10_TTAG &tag = hdr.cmn.ttag.beg;
    if (tag.type != NUV10_TIMER_MERL) {
        return tag.status.init && tag.status.avail && !tag.status.suspect ? "100" : "0";
    }
    const NUV10_MERL_CLOCK_STATUS &status = tag.merl.status;
    // A system counter that went back has restarted (a reboot): the offset
    // a good clock confirmed before no longer times the packets, and the
    // converter waits for a good clock again.
    if (channel.confirmed && tag.merl.sys < channel.confirmedSys) {
        channel.confirmed = false;
    }
    const std::int64_t offset = static_cast<std::int64_t>(tag.merl.ext) * NanosPerSecond -
                                static_cast<std::int64_t>(tag.merl.pps) * 10000;
    if (status.init && status.avail && status.pps) {
        bool agrees = !channel.confirmed;
        // A reading on a leap second, the confirming one or this one, may be
        // the inserted second itself.
        const bool confirmedOnLeapSecond = channel.confirmed && OnLeapSecond(channel.confirmedAt);
        for (const double since : {channel.confirmedAt, channel.confirmedAt - 1.0}) {
            if (!channel.confirmed || (since != channel.confirmedAt && !confirmedOnLeapSecond)) {
                break;
            }
            const std::int64_t change = offset - channel.confirmedOffset +
                                        LeapSecondsBetween(since, hdr.cmn.beg) * NanosPerSecond;
            agrees = agrees || std::llabs(change) < OffsetTolerance ||
                     (OnLeapSecond(hdr.cmn.beg) &&
                      (std::llabs(change - NanosPerSecond) < OffsetTolerance ||
                       std::llabs(change + NanosPerSecond) < OffsetTolerance));
        }
        if (agrees) {
            channel.confirmed = true;
            channel.confirmedAt = hdr.cmn.beg;
            channel.confirmedOffset = offset;
            channel.confirmedSys = tag.merl.sys;
            return "100";
        }
    }
    if (!channel.confirmed) {
        return "";
    }
    // Timed from the confirmed offset, the packet lies as far from the
    // confirmation as its system time says.
    const double elapsed =
        (static_cast<double>(tag.merl.sys) - static_cast<double>(channel.confirmedSys)) * 1e-5;
    return std::to_string(kit_carried_timing_quality(elapsed));
}

} // namespace

std::string Escaped(const char *text, std::size_t length) {
    constexpr int Flags = NUV10_ESCAPE_BACKSLASH | NUV10_ESCAPE_NEWLINE_TAB;
    std::string escaped(nuv10EscapeBytes(text, length, Flags, nullptr, 0), '\0');
    nuv10EscapeBytes(text, length, Flags, escaped.data(), escaped.size() + 1);
    return escaped;
}

Dumper::Dumper(Options options)
    : options_(std::move(options)), ts_(std::make_unique<NUV10_TS>()),
      lm_(std::make_unique<NUV10_LM>()), cf_(std::make_unique<NUV10_CF>()) {}

bool Dumper::done() const { return options_.limit != 0 && shown_ >= options_.limit; }

bool Dumper::wanted(int type) const { return options_.types == 0 || (options_.types & type); }

bool Dumper::dump(PacketInput &input) {
    std::vector<UINT8> record;
    bool ok = true;
    while (!done()) {
        int type = NUV10_TYPE_UNKNOWN;
        const int length = input.next(record, type);
        if (length == NUV10_EOF && input.streamError().empty()) {
            // The reader's end of file also covers an input that stops one to
            // three bytes into a record: those bytes could not be read.
            const std::uint64_t stray = input.bytesAfterLastRecord();
            const std::string inflateError = input.inflateError();
            if (!inflateError.empty()) {
                // The damage explains a record cut short before it.
                std::fprintf(stderr, "nuv10dump: %s: byte %" PRIu64 ": %s\n", input.name().c_str(),
                             input.recordOffset(), inflateError.c_str());
                ++readErrors_;
                return false;
            }
            if (stray == 0) {
                break;
            }
            std::fprintf(stderr,
                         "nuv10dump: %s: byte %" PRIu64 ": %s: the input ends %" PRIu64
                         " byte%s into a record\n",
                         input.name().c_str(), input.recordOffset(), nuv10ErrorString(length),
                         stray, stray == 1 ? "" : "s");
            ++readErrors_;
            return false;
        }
        if (length < 0) {
            // Past a refused record the input cannot be followed: its length
            // is unknown or its framing is lost.
            std::fprintf(stderr, "nuv10dump: %s: byte %" PRIu64 ": %s; rest of the input skipped\n",
                         input.name().c_str(), input.recordOffset(),
                         ReadFailure(length, input).c_str());
            ++readErrors_;
            return false;
        }
        ++packetsByType_[type];
        handle(input, record, type, length, ok);
    }
    return ok;
}

void Dumper::linePrefix(const PacketInput &input) const {
    if (options_.offsets) {
        std::printf("%10" PRIu64 " ", input.recordOffset());
    }
}

void Dumper::handle(PacketInput &input, const std::vector<UINT8> &bytes, int type, int length,
                    bool &ok) {
    if (!wanted(type)) {
        return;
    }
    UINT8 *record = const_cast<UINT8 *>(bytes.data());
    const auto refuse = [&](const char *what) {
        std::fprintf(stderr, "nuv10dump: %s: byte %" PRIu64 ": %s not decodable: %s\n",
                     input.name().c_str(), input.recordOffset(), what,
                     errno != 0 ? std::strerror(errno) : "not of its type");
        ++undecodable_;
        ok = false;
    };
    const bool lines = options_.mode == Mode::Lines;
    char line[LineCapacity];
    switch (type) {
    case NUV10_TYPE_TS:
        errno = 0;
        if (!nuv10UnpackTS(record, ts_.get())) {
            refuse("TS packet");
            return;
        }
        if (handleTimeSeries(input)) {
            ++shown_;
        }
        return;
    case NUV10_TYPE_LM:
        errno = 0;
        if (!nuv10UnpackLM(record, lm_.get())) {
            refuse("LM packet");
            return;
        }
        if (lines) {
            linePrefix(input);
            std::printf("%s %s\n", nuv10CMNHDRtoString(&lm_->cmn, line),
                        Escaped(lm_->text, std::strlen(lm_->text)).c_str());
        }
        break;
    case NUV10_TYPE_CF:
        errno = 0;
        if (!nuv10UnpackCF(record, cf_.get())) {
            refuse("CF packet");
            return;
        }
        if (lines) {
            linePrefix(input);
            std::printf("%s seqno %d done 0x%04x %d bytes\n", nuv10CMNHDRtoString(&cf_->cmn, line),
                        cf_->seqno, static_cast<unsigned>(cf_->done), cf_->nbytes);
        }
        break;
    case NUV10_TYPE_OSKLOG: {
        if (lines) {
            // A log record is its fixed-length text after the 4-byte
            // preamble, zero-filled.
            const char *text = reinterpret_cast<const char *>(record) + NUV10_PREAMBLE_LEN;
            const std::size_t room = static_cast<std::size_t>(length - NUV10_PREAMBLE_LEN);
            linePrefix(input);
            std::printf("OL %s\n", Escaped(text, strnlen(text, room)).c_str());
        }
        break;
    }
    default: {
        NUV10_CMNHDR cmn;
        if (nuv10UnpackCmnHdr(record, &cmn) == 0) {
            errno = 0;
            refuse("packet");
            return;
        }
        if (lines) {
            linePrefix(input);
            std::printf("%s\n", nuv10CMNHDRtoString(&cmn, line));
        }
        break;
    }
    }
    if (lines) {
        ++shown_;
    }
}

ChannelRecord &Dumper::channelOf(const NUV10_TSHDR &hdr) {
    std::string key = std::string(hdr.sname) + '\0' + hdr.cname;
    auto [entry, added] = channels_.try_emplace(std::move(key));
    ChannelRecord &channel = entry->second;
    if (added) {
        // Shown in the summary and the CSV rows: escaped as in every other line.
        char name[NUV10_PRINTABLE_NAME_LEN];
        nuv10PrintableName(hdr.sname, name, sizeof name);
        channel.station = name;
        nuv10PrintableName(hdr.cname, name, sizeof name);
        channel.channel = name;
        channel.first = hdr.tofs;
        channel.last = hdr.tols;
        nuv10InitTtagHistory(&channel.history);
    }
    return channel;
}

// False when the packet's channel is not selected.
bool Dumper::handleTimeSeries(PacketInput &input) {
    NUV10_TSHDR &hdr = ts_->hdr;
    if (!options_.channels.empty() && options_.channels.count(Trimmed(hdr.cname)) == 0) {
        return false;
    }
    ChannelRecord &channel = channelOf(hdr);
    ++channel.packets;
    channel.first = std::min(channel.first, hdr.tofs);
    channel.last = std::max(channel.last, hdr.tols);

    // The converter's own check, from the previous packet of the channel.
    bool checked = false;
    if (channel.previous) {
        int sign = 0;
        UINT64 error = 0;
        const int result = nuv10TtagIncrErr(channel.previous.get(), &hdr, &sign, &error);
        if (result == 0) {
            checked = true;
            if (error != 0 && !hdr.incerr.ok) {
                (sign > 0 ? channel.gaps : channel.repeats) += 1;
                if (channel.events.size() < ListedEvents) {
                    channel.events.push_back({hdr.tofs, sign, error, hdr.incerr.samp});
                }
            }
        } else {
            ++channel.rateChanges;
        }
    } else {
        channel.previous = std::make_unique<NUV10_TSHDR>();
    }
    *channel.previous = hdr;

    switch (options_.mode) {
    case Mode::Lines: {
        char line[LineCapacity];
        linePrefix(input);
        std::printf("%s\n", nuv10TStoString(ts_.get(), line));
        break;
    }
    case Mode::TimeTags:
        nuv10PrintTSttag(stdout, ts_.get(), &channel.history);
        break;
    case Mode::Csv:
        printCsvRow(hdr, channel, checked);
        break;
    }
    return true;
}

void Dumper::printCsvRow(const NUV10_TSHDR &hdr, ChannelRecord &channel, bool checked) {
    if (!csvHeaderWritten_) {
        std::printf("station,channel,begin,end,begin_utc,system_ns,external_ns,pps_ns,offset_ns,"
                    "status_word,init,avail,pps,locked,suspect,incerr_samp,incerr_ns,nsamp,rate,"
                    "timing_quality\n");
        csvHeaderWritten_ = true;
    }
    const NUV10_TTAG &tag = hdr.cmn.ttag.beg;
    std::string statusWord;
    const char *pps = ""; // only Merl and Dux tags have a PPS flag
    char word[16];
    if (tag.type == NUV10_TIMER_MERL || tag.type == NUV10_TIMER_DUX) {
        const bool merl = tag.type == NUV10_TIMER_MERL;
        std::snprintf(word, sizeof word, "0x%04x",
                      static_cast<unsigned>(merl ? tag.merl.status.raw : tag.dux.status.raw));
        statusWord = word;
        pps = Flag(merl ? tag.merl.status.pps : tag.dux.status.pps);
    }
    std::string incerrSamp;
    std::string incerrNanos;
    if (checked) {
        const INT64 signedSamples = hdr.incerr.nsec < 0 ? -hdr.incerr.samp : hdr.incerr.samp;
        incerrSamp = std::to_string(signedSamples);
        incerrNanos = std::to_string(hdr.incerr.nsec);
    }
    const std::string quality = TimingQuality(hdr, channel);
    std::printf("%s,%s,%.6f,%.6f,%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRId64
                ",%s,%s,%s,%s,%s,%s,%s,%s,%d,%.9g,%s\n",
                CsvField(channel.station).c_str(), CsvField(channel.channel).c_str(), hdr.tofs,
                hdr.tols, TimeText(hdr.tofs).c_str(), tag.sys, tag.ext, tag.hz,
                static_cast<INT64>(tag.offset), statusWord.c_str(), Flag(tag.status.init),
                Flag(tag.status.avail), pps, Flag(tag.status.locked), Flag(tag.status.suspect),
                incerrSamp.c_str(), incerrNanos.c_str(), hdr.nsamp, hdr.srate, quality.c_str());
}

void Dumper::printSummary(std::FILE *out) const {
    std::fprintf(out, "# Summary\n# Records:");
    for (const TypeName &entry : TypeNames) {
        const auto found = packetsByType_.find(entry.type);
        std::fprintf(out, " %s %" PRIu64, entry.name,
                     found != packetsByType_.end() ? found->second : 0);
    }
    std::fprintf(out, "; undecodable %" PRIu64 "; unreadable inputs %" PRIu64 "\n", undecodable_,
                 readErrors_);
    std::fprintf(out, "# Station Channel   Packets  First sample           Last sample          "
                      "    Gaps  Repeats  Rate changes\n");
    for (const auto &[key, channel] : channels_) {
        std::fprintf(
            out, "# %-7s %-7s %9" PRIu64 "  %s  %s  %6" PRIu64 "  %7" PRIu64 "  %12" PRIu64 "\n",
            channel.station.c_str(), channel.channel.c_str(), channel.packets,
            TimeText(channel.first).c_str(), TimeText(channel.last).c_str(), channel.gaps,
            channel.repeats, channel.rateChanges);
    }
    for (const auto &[key, channel] : channels_) {
        for (const TimingEvent &event : channel.events) {
            std::fprintf(out, "# %s %s %s of %" PRId64 " samples (%.9f s) before %s\n",
                         channel.station.c_str(), channel.channel.c_str(),
                         event.sign > 0 ? "gap" : "repeat", event.samples,
                         static_cast<double>(event.nanos) / 1e9, TimeText(event.begin).c_str());
        }
        const std::uint64_t unlisted = channel.gaps + channel.repeats - channel.events.size();
        if (unlisted > 0) {
            std::fprintf(out, "# %s %s: %" PRIu64 " more not listed\n", channel.station.c_str(),
                         channel.channel.c_str(), unlisted);
        }
    }
}

} // namespace nuv10dump
