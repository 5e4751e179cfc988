// The log channel: the run's log-message packets and station-processor log
// records as MiniSEED text records (encoding 0, sample rate 0), one line per
// message, each line its time and its text, in time order. Messages are
// few and short; they are held for the whole run, so that messages of all
// inputs go into one stream, sorted, and written once at the end.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <libmseed.h>

#include "channels.h"
#include "kit.h"
#include "soh.h"

namespace {

struct LogMessage {
    double time = 0;  // seconds since 1970
    std::string line; // time, text and newline
};

struct LogChannel {
    bool mapped = false;
    std::string sncl;
    std::vector<LogMessage> messages;
    // Time of the packet read last; station-processor log records carry none.
    bool packetSeen = false;
    double packetTime = 0;
    // Station-processor records read before any packet: timed by the next one.
    std::vector<size_t> untimed;
};
LogChannel logChannel;

// The length field and the text of a log-message packet follow its common header.
constexpr int LmLengthAt = NUV10_CMNHDR_LEN;
constexpr int LmTextAt = NUV10_CMNHDR_LEN + 2;
// A station-processor record: two type bytes, the text length, the text.
constexpr int OskLengthAt = 2;
constexpr int OskTextAt = NUV10_PREAMBLE_LEN;

unsigned bigEndian16(const UINT8 *bytes) { return (unsigned{bytes[0]} << 8) | bytes[1]; }

// The text of `length` bytes at `bytes` up to its first NUL byte (a
// terminator, or the fill of a fixed-size record), escaped as the packet
// inspector shows texts, so that every message stays on its one line.
std::string escapedText(const UINT8 *bytes, size_t length) {
    const char *text = reinterpret_cast<const char *>(bytes);
    const size_t used = strnlen(text, length);
    constexpr int Flags = NUV10_ESCAPE_BACKSLASH | NUV10_ESCAPE_NEWLINE_TAB;
    std::string escaped(nuv10EscapeBytes(text, used, Flags, nullptr, 0), '\0');
    nuv10EscapeBytes(text, used, Flags, escaped.data(), escaped.size() + 1);
    return escaped;
}

hptime_t hptimeOf(double seconds) { return static_cast<hptime_t>(std::llround(seconds * 1e6)); }

std::string timeText(double seconds) {
    char text[40];
    ms_hptime2isotimestr(hptimeOf(seconds), text, 1);
    return text;
}

void addMessage(double time, const std::string &text) {
    logChannel.messages.push_back({time, timeText(time) + " " + text + "\n"});
}

// Station-processor records read before any timed packet get the time of
// the first one, and say so.
constexpr const char *OskTimedBefore = "station processor log, time of the packet before: ";
constexpr const char *OskTimedAfter = "station processor log, time of the packet after: ";

void timeWaitingRecords(double time) {
    for (const size_t k : logChannel.untimed) {
        LogMessage &message = logChannel.messages[k];
        message.time = time;
        message.line.insert(0, timeText(time));
    }
    logChannel.untimed.clear();
}

struct FileCloser {
    void operator()(FILE *fp) const {
        if (fp != nullptr)
            std::fclose(fp);
    }
};

struct Sink {
    FILE *out = nullptr;
    bool failed = false;
};

void writeRecord(char *record, int length, void *data) {
    Sink &sink = *static_cast<Sink *>(data);
    if (!sink.failed && std::fwrite(record, 1, static_cast<size_t>(length), sink.out) !=
                            static_cast<size_t>(length))
        sink.failed = true;
}

// Packs `text` into text records starting at `time`; the record sequence
// numbers go on from `sequence`. FALSE when the records cannot be made.
bool packText(std::string &text, double time, int &sequence, Sink &sink) {
    MSRecord *msr = msr_init(nullptr);
    if (msr == nullptr)
        return false;
    char sncl[PAKVERT_MAXPATH + 1];
    std::snprintf(sncl, sizeof sncl, "%s", logChannel.sncl.c_str());
    // The stream name has been checked to have four parts when the map file was read.
    char *save = nullptr;
    const char *station = strtok_r(sncl, ".", &save);
    const char *network = strtok_r(nullptr, ".", &save);
    const char *channel = strtok_r(nullptr, ".", &save);
    const char *location = strtok_r(nullptr, ".", &save);
    if (location == nullptr || std::strcmp(location, "--") == 0)
        location = "";
    std::snprintf(msr->network, sizeof msr->network, "%s", network);
    std::snprintf(msr->station, sizeof msr->station, "%s", station);
    std::snprintf(msr->location, sizeof msr->location, "%s", location);
    std::snprintf(msr->channel, sizeof msr->channel, "%s", channel);
    msr->dataquality = 'Q';
    msr->reclen = mseed_blksize;
    msr->encoding = DE_ASCII;
    msr->byteorder = 1;
    msr->samprate = 0.0;
    msr->starttime = hptimeOf(time);
    msr->sequence_number = sequence;
    msr->datasamples = text.data();
    msr->numsamples = static_cast<int64_t>(text.size());
    msr->sampletype = 'a';
    int64_t packed = 0;
    const int records = msr_pack(msr, writeRecord, &sink, &packed, 1, 0);
    sequence = msr->sequence_number;
    msr->datasamples = nullptr;
    msr_free(&msr);
    return records >= 0 && packed == static_cast<int64_t>(text.size());
}

} // namespace

void pakvert_log_map(const char *sncl) {
    if (logChannel.mapped)
        return;
    logChannel.mapped = true;
    logChannel.sncl = sncl;
}

BOOL pakvert_log_mapped(void) { return logChannel.mapped ? TRUE : FALSE; }

void pakvert_log_packet_time(double begin) {
    if (!logChannel.mapped)
        return;
    logChannel.packetSeen = true;
    logChannel.packetTime = begin;
    if (!logChannel.untimed.empty())
        timeWaitingRecords(begin);
}

BOOL pakvert_log_take(const UINT8 *record, int length, int type, long long offset) {
    if (!logChannel.mapped)
        return FALSE;
    if (type == NUV10_TYPE_OSKLOG) {
        const size_t room = static_cast<size_t>(length - OskTextAt);
        const size_t declared = std::min<size_t>(bigEndian16(record + OskLengthAt), room);
        const std::string text = escapedText(record + OskTextAt, declared);
        if (logChannel.packetSeen) {
            addMessage(logChannel.packetTime, OskTimedBefore + text);
        } else {
            logChannel.untimed.push_back(logChannel.messages.size());
            logChannel.messages.push_back({0, std::string(" ") + OskTimedAfter + text + "\n"});
        }
        return TRUE;
    }
    if (type != NUV10_TYPE_LM)
        return FALSE;
    NUV10_CMNHDR cmn;
    if (length < LmTextAt || nuv10UnpackCmnHdr(const_cast<UINT8 *>(record), &cmn) == 0) {
        std::fprintf(stderr,
                     "Error: %s: the log-message packet at byte %lld cannot be decoded; it is "
                     "skipped\n",
                     pakvert_input_label, offset);
        pakvert_run_failed = TRUE;
        return TRUE;
    }
    // The text is kept whole: an unterminated message loses no byte.
    const size_t room = static_cast<size_t>(length - LmTextAt);
    const size_t declared = std::min<size_t>(bigEndian16(record + LmLengthAt), room);
    addMessage(cmn.beg, escapedText(record + LmTextAt, declared));
    logChannel.packetSeen = true;
    logChannel.packetTime = cmn.beg;
    if (!logChannel.untimed.empty())
        timeWaitingRecords(cmn.beg);
    return TRUE;
}

BOOL pakvert_log_write(void) {
    if (!logChannel.mapped || logChannel.messages.empty())
        return TRUE;
    // Records read before any timed packet, in a run without one: the
    // earliest time there is.
    if (!logChannel.untimed.empty())
        timeWaitingRecords(0.0);
    std::vector<LogMessage> &messages = logChannel.messages;
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LogMessage &a, const LogMessage &b) { return a.time < b.time; });

    const std::string dir = std::string(outdir) + "/" + logChannel.sncl;
    const EXT_TIME start = int_to_ext(nepoch_to_int(messages.front().time));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d%02d%02d%02d", start.year, start.month,
                  start.day, start.hour, start.minute, start.second);
    const std::string path = dir + "/" + logChannel.sncl + stamp;
    for (const char *made : {static_cast<const char *>(outdir), dir.c_str()}) {
        if (mkdir(made, 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "Error: Cannot create directory %s\n", made);
            pakvert_run_failed = TRUE;
            return FALSE;
        }
    }
    std::unique_ptr<FILE, FileCloser> out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        std::fprintf(stderr, "Error: %s: cannot open the log file %s: %s\n",
                     logChannel.sncl.c_str(), path.c_str(), std::strerror(errno));
        pakvert_run_failed = TRUE;
        return FALSE;
    }
    // The lines that fit a record go into it together; a longer line
    // continues over records of its own, all of its time.
    const size_t room = static_cast<size_t>(mseed_blksize) - 64;
    Sink sink{out.get(), false};
    int sequence = 1;
    bool packedAll = true;
    std::string text;
    double textTime = 0;
    for (const LogMessage &message : messages) {
        if (!text.empty() && text.size() + message.line.size() > room) {
            packedAll = packText(text, textTime, sequence, sink) && packedAll;
            text.clear();
        }
        if (text.empty())
            textTime = message.time;
        text += message.line;
    }
    packedAll = packText(text, textTime, sequence, sink) && packedAll;
    FILE *fp = out.release();
    const bool closed = std::fclose(fp) == 0;
    if (!packedAll || sink.failed || !closed) {
        std::fprintf(stderr, "Error: %s: cannot write the log file %s%s\n", logChannel.sncl.c_str(),
                     path.c_str(), packedAll ? "" : ": the messages cannot be packed");
        pakvert_run_failed = TRUE;
        return FALSE;
    }
    return TRUE;
}

void pakvert_log_forget(void) { logChannel = LogChannel(); }
