// The text manifest: one line per record written, key=value fields, for scripts and tests that
// compare a converter's output with what the stream holds.
#include "synth.h"

#include "nuv10.h"

#include <cinttypes>
#include <cstdio>

namespace nuv10synth {

namespace {

// Appends printf-style text through a 160-byte buffer: snprintf returns the full length it wanted,
// so longer output is cut to the 159 characters that fit, and a negative length (an encoding
// error) appends nothing.
void appendf(std::string &out, const char *format, auto... values) {
    char buffer[160];
    const int length = std::snprintf(buffer, sizeof buffer, format, values...);
    if (length > 0) {
        out.append(buffer,
                   std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
    }
}

// Quoted text with backslash escapes for the quote, the backslash and control characters.
void appendQuoted(std::string &out, std::string_view text) {
    // Two passes over the same bytes: the first call, with no buffer, gives the escaped length
    // that sizes the string; the second writes into it with one byte more, the slot past size()
    // where std::string keeps its terminating zero.
    constexpr int Flags = NUV10_ESCAPE_QUOTE | NUV10_ESCAPE_BACKSLASH | NUV10_ESCAPE_KEEP_HIGH;
    std::string escaped(nuv10EscapeBytes(text.data(), text.size(), Flags, nullptr, 0), '\0');
    nuv10EscapeBytes(text.data(), text.size(), Flags, escaped.data(), escaped.size() + 1);
    out += '"';
    out += escaped;
    out += '"';
}

// Seconds since 1970 from a nanosecond count, exactly.
void appendNanosAsSeconds(std::string &out, const char *key, std::int64_t nanos) {
    // The magnitude is taken as -(nanos + 1) + 1 so that negating the most negative count cannot
    // overflow; -1500000000 ns prints as -1.500000000, with the fraction padded to nine digits.
    const bool negative = nanos < 0;
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(nanos + 1)) + 1 : static_cast<std::uint64_t>(nanos);
    appendf(out, " %s=%s%" PRIu64 ".%09" PRIu64, key, negative ? "-" : "",
            magnitude / 1000000000ULL, magnitude % 1000000000ULL);
}

} // namespace

// Every header line starts with #, so a reader of the manifest can skip them and take each other
// line as one record.
std::string_view manifestHeader() {
    return "# nuv10synth manifest: one line per record in stream order.\n"
           "# rec=record index, off/len=bytes in the uncompressed stream; TS lines: chan, pkt "
           "(natural packet\n"
           "# index of the channel), copy (0 original, 1.. duplicates), delayed, seqno, tstamp, "
           "ext/sys/pps\n"
           "# (Merl model, tics), status (Merl word), factor, mult, nsint (ns), nsamp, type, "
           "first (sample\n"
           "# index), beg/end (times a reader computes, s since 1970), tag (the tag's exact "
           "time to the ns, s since\n"
           "# 1970), true (what a faultless tag says), events.\n";
}

// The layout depends on the record kind: an OskLog line stops after its text; a time-series line
// puts channel and packet fields first and rate words, events and optional samples after the
// shared clock fields; any other kind ends with its text.
std::string manifestLine(const RecordInfo &record, bool withSamples) {
    std::string line(recordKindName(record.kind));
    appendf(line, " rec=%" PRIu64 " off=%" PRIu64 " len=%zu", record.recordIndex, record.byteOffset,
            record.bytes.size());
    if (record.kind == RecordKind::OskLog) {
        line += " text=";
        appendQuoted(line, record.text);
        return line;
    }
    if (record.kind == RecordKind::TimeSeries) {
        line += " chan=";
        appendQuoted(line, record.channelName);
        appendf(line, " pkt=%" PRId64 " copy=%d delayed=%d", record.packetIndex, record.copy,
                record.delayed ? 1 : 0);
    }
    appendf(line,
            " sf=%d seqno=%" PRIu32 " tstamp=%" PRIu32 " ext=%" PRIu32 " sys=%" PRIu64
            " pps=%" PRIu64 " status=0x%04x",
            record.subformat, record.seqno, record.tstamp, record.ext, record.sys, record.pps,
            merlStatusWord(record.status));
    if (record.kind == RecordKind::TimeSeries) {
        appendf(line, " factor=%d mult=%d nsint=%" PRIu64 " nsamp=%d type=%s first=%" PRId64,
                record.factor, record.multiplier, record.nsint, record.nsamp,
                std::string(sampleTypeName(record.type)).c_str(), record.firstSample);
    }
    appendf(line, " beg=%.6f end=%.6f", record.beg, record.end);
    // epochNanos counts from the model's 1999 epoch; adding kEpoch1999 seconds puts tag on the
    // same since-1970 scale as true, beg and end.
    appendNanosAsSeconds(
        line, "tag", static_cast<std::int64_t>(record.epochNanos) + kEpoch1999 * kNanosPerSecond);
    appendNanosAsSeconds(line, "true", record.trueNanos);
    if (record.kind != RecordKind::TimeSeries) {
        line += " text=";
        appendQuoted(line, record.text);
        return line;
    }
    line += " events=";
    // A dash keeps the value non-empty when the packet has no events, so a script splitting at '='
    // never meets an empty value.
    line += record.events.empty() ? std::string_view("-") : record.events;
    if (withSamples) {
        line += " samples=";
        for (std::size_t i = 0; i < record.samples.size(); ++i) {
            // %.17g prints enough digits for each double to read back to the same value, so a test
            // can compare samples exactly.
            appendf(line, i == 0 ? "%.17g" : ",%.17g", record.samples[i]);
        }
    }
    return line;
}

} // namespace nuv10synth
