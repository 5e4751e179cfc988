// The log channel: the run's log-message packets and station-processor log
// records as MiniSEED text records (encoding 0, sample rate 0), one line per
// message, each line its time and its text, in time order. Messages are
// few and short; they are held for the whole run, so that messages of all
// inputs go into one stream, sorted, and written once at the end: into one
// file named after the first message, or in the SDS layout into day files of
// type L, each holding the messages of its day. A log day file that is there
// already keeps its messages outside the span (first to last message time)
// of this run's messages of that day; those inside it give way to this
// run's. The day is laid out anew from its messages and renamed over the old
// file, so that converting the same inputs again leaves it byte for byte.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <libmseed.h>

#include "calendar.h"
#include "channels.h"
#include "kit.h"
#include "output_internal.h"
#include "run_state.h"
#include "soh.h"

namespace {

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
    pakvert_run().logChannel.messages.push_back({time, timeText(time) + " " + text + "\n"});
}

// Station-processor records read before any timed packet get the time of
// the first one, and say so.
constexpr const char *OskTimedBefore = "station processor log, time of the packet before: ";
constexpr const char *OskTimedAfter = "station processor log, time of the packet after: ";

void timeWaitingRecords(double time) {
    for (const size_t k : pakvert_run().logChannel.untimed) {
        LogMessage &message = pakvert_run().logChannel.messages[k];
        message.time = time;
        message.line.insert(0, timeText(time));
    }
    pakvert_run().logChannel.untimed.clear();
}

struct FileCloser {
    void operator()(FILE *fp) const {
        if (fp != nullptr)
            std::fclose(fp);
    }
};

void appendRecord(char *record, int length, void *data) {
    static_cast<std::string *>(data)->append(record, static_cast<size_t>(length));
}

// Packs `text` into text records starting at `time`, appended to `records`;
// the record sequence numbers go on from `sequence`. FALSE when the records
// cannot be made.
bool packText(std::string &text, double time, int &sequence, std::string &records) {
    MSRecord *msr = msr_init(nullptr);
    if (msr == nullptr)
        return false;
    // The stream name has been checked to have four parts when the map file was read.
    const std::array<std::string, 4> codes =
        pakvert_stream_codes(pakvert_run().logChannel.sncl.c_str());
    std::snprintf(msr->network, sizeof msr->network, "%s", codes[1].c_str());
    std::snprintf(msr->station, sizeof msr->station, "%s", codes[0].c_str());
    std::snprintf(msr->location, sizeof msr->location, "%s", codes[3].c_str());
    std::snprintf(msr->channel, sizeof msr->channel, "%s", codes[2].c_str());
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
    const int made = msr_pack(msr, appendRecord, &records, &packed, 1, 0);
    sequence = msr->sequence_number;
    msr->datasamples = nullptr;
    msr_free(&msr);
    return made >= 0 && packed == static_cast<int64_t>(text.size());
}

// Packs `messages`, in time order, into text records numbered from 1,
// appended to `records`: the lines that fit a record go into it together; a
// longer line continues over records of its own, all of its time. FALSE
// when records cannot be made of them all.
bool packMessages(std::span<const LogMessage> messages, std::string &records) {
    const size_t room = static_cast<size_t>(mseed_blksize) - 64;
    int sequence = 1;
    bool packedAll = true;
    std::string text;
    double textTime = 0;
    for (const LogMessage &message : messages) {
        if (!text.empty() && text.size() + message.line.size() > room) {
            packedAll = packText(text, textTime, sequence, records) && packedAll;
            text.clear();
        }
        if (text.empty())
            textTime = message.time;
        text += message.line;
    }
    return packText(text, textTime, sequence, records) && packedAll;
}

// The run's messages, in time order, in one file of the stream layout,
// named after the first.
bool writeStreamFile(const std::vector<LogMessage> &messages) {
    const std::string dir = std::string(outdir) + "/" + pakvert_run().logChannel.sncl;
    const EXT_TIME start = int_to_ext(nepoch_to_int(messages.front().time));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d%02d%02d%02d", start.year, start.month,
                  start.day, start.hour, start.minute, start.second);
    const std::string path = dir + "/" + pakvert_run().logChannel.sncl + stamp;
    for (const char *made : {static_cast<const char *>(outdir), dir.c_str()}) {
        if (mkdir(made, 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "Error: Cannot create directory %s\n", made);
            return false;
        }
    }
    std::unique_ptr<FILE, FileCloser> out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        std::fprintf(stderr, "Error: %s: cannot open the log file %s: %s\n",
                     pakvert_run().logChannel.sncl.c_str(), path.c_str(), std::strerror(errno));
        return false;
    }
    std::string records;
    const bool packedAll = packMessages(messages, records);
    const bool written =
        std::fwrite(records.data(), 1, records.size(), out.get()) == records.size();
    FILE *fp = out.release();
    const bool closed = std::fclose(fp) == 0;
    if (!packedAll || !written || !closed) {
        std::fprintf(stderr, "Error: %s: cannot write the log file %s%s\n",
                     pakvert_run().logChannel.sncl.c_str(), path.c_str(),
                     packedAll ? "" : ": the messages cannot be packed");
        return false;
    }
    return true;
}

// The time a log line begins with (as timeText writes it), or `otherwise`
// for a line that begins with none.
double lineTime(const std::string &line, double otherwise) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0, used = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%n", &year, &month, &day, &hour,
                    &minute, &second, &micros, &used) != 7 ||
        used != 26)
        return otherwise;
    const long long hptime = ((calendar::DaysFromCivil(year, month, day) * 86400LL + hour * 3600LL +
                               minute * 60LL + second) *
                              1000000LL) +
                             micros;
    const double time = static_cast<double>(hptime) / 1e6;
    // A text that only looks like a time (a month 13) is none.
    return timeText(time) == line.substr(0, 26) ? time : otherwise;
}

// The messages of a log day file's text records, in file order, each with
// its time: the time its line begins with, else that of the record it
// begins in. -1 when all its bytes are text records, else the offset of the
// first bytes that are not.
long long readDayMessages(const std::vector<char> &bytes, std::vector<LogMessage> &messages) {
    LogMessage pending;
    for (size_t at = 0; at < bytes.size();) {
        char *record = const_cast<char *>(bytes.data() + at);
        const int length =
            ms_detect(record, static_cast<int>(std::min<size_t>(bytes.size() - at, 1 << 20)));
        MSRecord *msr = nullptr;
        if (length <= 0 || static_cast<size_t>(length) > bytes.size() - at ||
            msr_unpack(record, length, &msr, 1, 0) != MS_NOERROR || msr->encoding != DE_ASCII ||
            msr->sampletype != 'a') {
            msr_free(&msr);
            return static_cast<long long>(at);
        }
        const std::string_view text(static_cast<const char *>(msr->datasamples),
                                    static_cast<size_t>(msr->numsamples));
        for (const char c : text) {
            if (pending.line.empty())
                pending.time = static_cast<double>(msr->starttime) / HPTMODULUS;
            pending.line += c;
            if (c == '\n') {
                pending.time = lineTime(pending.line, pending.time);
                messages.push_back(std::move(pending));
                pending = LogMessage();
            }
        }
        msr_free(&msr);
        at += static_cast<size_t>(length);
    }
    if (!pending.line.empty()) {
        pending.time = lineTime(pending.line, pending.time);
        pending.line += '\n';
        messages.push_back(std::move(pending));
    }
    return -1;
}

// The contents of a log day file at `path` that holds `present`, with this
// run's messages of that day, `ofDay`, in the place of those of their span.
bool mergeDay(std::span<const LogMessage> ofDay, const std::vector<char> &present,
              const std::string &path, std::string &contents) {
    std::vector<LogMessage> kept;
    const long long damage = readDayMessages(present, kept);
    if (damage >= 0) {
        std::fprintf(stderr,
                     "Error: %s: %s holds bytes that are no MiniSEED text record (from byte %lld "
                     "on); it is left as it is, and this day's messages are not written\n",
                     pakvert_run().logChannel.sncl.c_str(), path.c_str(), damage);
        return false;
    }
    const hptime_t first = hptimeOf(ofDay.front().time);
    const hptime_t last = hptimeOf(ofDay.back().time);
    std::erase_if(kept, [&](const LogMessage &message) {
        const hptime_t time = hptimeOf(message.time);
        return time >= first && time <= last;
    });
    auto earlier = [](const LogMessage &a, const LogMessage &b) { return a.time < b.time; };
    std::stable_sort(kept.begin(), kept.end(), earlier);
    std::vector<LogMessage> merged;
    merged.reserve(kept.size() + ofDay.size());
    std::merge(kept.begin(), kept.end(), ofDay.begin(), ofDay.end(), std::back_inserter(merged),
               earlier);
    if (!packMessages(merged, contents)) {
        std::fprintf(stderr,
                     "Error: %s: cannot write the log file %s: the messages cannot be "
                     "packed\n",
                     pakvert_run().logChannel.sncl.c_str(), path.c_str());
        return false;
    }
    return true;
}

// The run's messages, in time order, in the day files of their days.
bool writeDayFiles(const std::vector<LogMessage> &messages) {
    bool written = true;
    for (size_t from = 0; from < messages.size();) {
        const INT_TIME start = nepoch_to_int(messages[from].time);
        const EXT_TIME day = int_to_ext(start);
        size_t to = from + 1;
        for (; to < messages.size(); ++to) {
            const EXT_TIME next = int_to_ext(nepoch_to_int(messages[to].time));
            if (next.year != day.year || next.doy != day.doy)
                break;
        }
        const std::span<const LogMessage> ofDay(messages.data() + from, to - from);
        written =
            pakvert_output::replaceDayFile(
                pakvert_run().logChannel.sncl.c_str(), start, 'L',
                [&](const std::vector<char> &present, const std::string &path,
                    std::string &contents) { return mergeDay(ofDay, present, path, contents); }) &&
            written;
        from = to;
    }
    return written;
}

} // namespace

void pakvert_log_map(const char *sncl) {
    if (pakvert_run().logChannel.mapped)
        return;
    pakvert_run().logChannel.mapped = true;
    pakvert_run().logChannel.sncl = sncl;
}

BOOL pakvert_log_mapped(void) { return pakvert_run().logChannel.mapped ? TRUE : FALSE; }

void pakvert_log_packet_time(double begin) {
    if (!pakvert_run().logChannel.mapped)
        return;
    pakvert_run().logChannel.packetSeen = true;
    pakvert_run().logChannel.packetTime = begin;
    if (!pakvert_run().logChannel.untimed.empty())
        timeWaitingRecords(begin);
}

BOOL pakvert_log_take(const UINT8 *record, int length, int type, long long offset) {
    if (!pakvert_run().logChannel.mapped)
        return FALSE;
    if (type == NUV10_TYPE_OSKLOG) {
        const size_t room = static_cast<size_t>(length - OskTextAt);
        const size_t declared = std::min<size_t>(bigEndian16(record + OskLengthAt), room);
        const std::string text = escapedText(record + OskTextAt, declared);
        if (pakvert_run().logChannel.packetSeen) {
            addMessage(pakvert_run().logChannel.packetTime, OskTimedBefore + text);
        } else {
            pakvert_run().logChannel.untimed.push_back(pakvert_run().logChannel.messages.size());
            pakvert_run().logChannel.messages.push_back(
                {0, std::string(" ") + OskTimedAfter + text + "\n"});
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
    pakvert_run().logChannel.packetSeen = true;
    pakvert_run().logChannel.packetTime = cmn.beg;
    if (!pakvert_run().logChannel.untimed.empty())
        timeWaitingRecords(cmn.beg);
    return TRUE;
}

BOOL pakvert_log_write(void) {
    if (!pakvert_run().logChannel.mapped || pakvert_run().logChannel.messages.empty())
        return TRUE;
    // Records read before any timed packet, in a run without one: the
    // earliest time there is.
    if (!pakvert_run().logChannel.untimed.empty())
        timeWaitingRecords(0.0);
    std::vector<LogMessage> &messages = pakvert_run().logChannel.messages;
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LogMessage &a, const LogMessage &b) { return a.time < b.time; });
    const bool written =
        pakvert_layout == PakvertLayout::Sds ? writeDayFiles(messages) : writeStreamFile(messages);
    if (!written) {
        pakvert_run_failed = TRUE;
        return FALSE;
    }
    return TRUE;
}
