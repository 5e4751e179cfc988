// The state file of --state: saving what the timing analysis carries from
// packet to packet at the end of a run, and taking it up at each channel's
// first packet of the next run.
#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channels.h"
#include "leapseconds.h"
#include "run_state.h"
#include "soh.h"

// Empty when no state file is used: pakvert_state_open then returns TRUE at once, without locking
// or reading, and does not set kept, which pakvert_state_note_channels and pakvert_state_save test
// before they do anything.
char pakvert_state_path[PAKVERT_MAXPATH + 1] = "";

namespace {

// The first line must be exactly "pakvert-state 1". A first line that begins with the name but
// carries another version is refused with that version shown; any other first line is refused as
// not a state file.
constexpr const char *FormatName = "pakvert-state";
constexpr int FormatVersion = 1;
// Begins the line of a state a channel's last run took up.
constexpr const char *BeforePrefix = "before ";

// The member pointers let one table drive reading (setField), writing (writeChannel) and the field
// count (FieldCount). A field entered in a table is therefore read, written and required alike.
struct IntegerField {
    const char *name;
    long long SavedChannel::*member;
};
// Read with strtoull. A value beginning with '-' is refused, because strtoull would take "-1"
// without error and wrap it to the largest value.
struct CountField {
    const char *name;
    unsigned long long SavedChannel::*member;
};
// Read with strtod, which also reads the %a form that writeChannel writes.
struct RealField {
    const char *name;
    double SavedChannel::*member;
};

// Flags are kept here as 0 or 1. The table's order is the order on a written line; reading takes
// the fields in any order.
constexpr IntegerField IntegerFields[] = {
    {"tag", &SavedChannel::tag},
    {"nsamp", &SavedChannel::nsamp},
    {"datatype", &SavedChannel::datatype},
    {"packets", &SavedChannel::packets},
    {"reboot", &SavedChannel::reboot},
    {"large_offset", &SavedChannel::largeOffset},
    {"questionable", &SavedChannel::questionable},
    {"sequential", &SavedChannel::sequential},
    {"first_timed", &SavedChannel::firstTimed},
    {"confirmed", &SavedChannel::confirmed},
    {"offset_given", &SavedChannel::offsetGiven},
    {"start_leap_seconds", &SavedChannel::startLeapSeconds},
};
constexpr CountField CountFields[] = {
    {"nsint", &SavedChannel::nsint},
    {"merl_ext", &SavedChannel::merlExt},
    {"merl_sys", &SavedChannel::merlSys},
    {"merl_pps", &SavedChannel::merlPps},
    {"merl_status", &SavedChannel::merlStatus},
    {"merl_flags", &SavedChannel::merlFlags},
    {"tag_ext", &SavedChannel::tagExt},
    {"tag_sys", &SavedChannel::tagSys},
    {"tag_hz", &SavedChannel::tagHz},
    {"tag_offset", &SavedChannel::tagOffset},
    {"first_offset", &SavedChannel::firstOffset},
    {"curr_offset", &SavedChannel::currOffset},
};
// Written as hexadecimal floating point: read back bit for bit.
constexpr RealField RealFields[] = {
    {"sint", &SavedChannel::sint},
    {"srate", &SavedChannel::srate},
    {"beg", &SavedChannel::beg},
    {"end", &SavedChannel::end},
    {"epoch", &SavedChannel::epoch},
    {"end_epoch", &SavedChannel::endEpoch},
    {"confirmed_at", &SavedChannel::confirmedAt},
    {"next_begin", &SavedChannel::nextBegin},
};

// The Merl clock flags, one bit each.
constexpr unsigned FlagInit = 1, FlagPps = 2, FlagAvail = 4, FlagSuspect = 8, FlagLocked = 16,
                   FlagLeapsec = 32;

// ---- Reading ----

bool damaged(const char *path, int line, const std::string &why) {
    // Returns false so that a caller can report and fail in one step, as in `ok = damaged(...)`.
    std::fprintf(stderr,
                 "Error: state file %s, line %d: %s; remove the file to start every channel "
                 "afresh\n",
                 path, line, why.c_str());
    return false;
}

// True only when `name` is a known field and its whole value parsed. errno is cleared first
// because overflow shows only as ERANGE. For example, "12x" leaves `end` at 'x' and is refused,
// and an empty value leaves `end` at `text`. The member is set even when its value is refused; the
// caller then drops the whole line.
bool setField(SavedChannel &channel, const std::string &name, const std::string &value) {
    const char *text = value.c_str();
    char *end = nullptr;
    errno = 0;
    for (const IntegerField &field : IntegerFields) {
        if (name == field.name) {
            channel.*field.member = std::strtoll(text, &end, 10);
            return end != text && *end == '\0' && errno == 0;
        }
    }
    for (const CountField &field : CountFields) {
        if (name == field.name) {
            channel.*field.member = std::strtoull(text, &end, 10);
            return end != text && *end == '\0' && errno == 0 && value[0] != '-';
        }
    }
    for (const RealField &field : RealFields) {
        if (name == field.name) {
            channel.*field.member = std::strtod(text, &end);
            return end != text && *end == '\0' && errno == 0;
        }
    }
    // Taken as written, but never empty. A value cannot hold a space, since parseChannel splits
    // the line at spaces.
    if (name == "channel" || name == "stream") {
        (name == "channel" ? channel.key : channel.stream) = value;
        return !value.empty();
    }
    return false;
}

// Every name setField accepts is one of these, and parseChannel refuses repeats, so a line that
// has this many names has each field exactly once.
constexpr size_t FieldCount = std::size(IntegerFields) + std::size(CountFields) +
                              std::size(RealFields) + 2; // and channel, stream

// One channel line: every field once, nothing else.
bool parseChannel(const std::string &line, SavedChannel &channel, std::string &why) {
    std::vector<std::string> seen;
    size_t at = 0;
    while (at < line.size()) {
        // find gives npos for the last word, and min turns that into the line's end; `at` then
        // passes the end and the loop stops. Two spaces in a row give an empty word, which is
        // skipped.
        const size_t end = std::min(line.find(' ', at), line.size());
        const std::string word = line.substr(at, end - at);
        at = end + 1;
        if (word.empty())
            continue;
        // A word without '=' is refused. A word such as "tag=" reaches setField with an empty
        // value and is refused there.
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        if (equals == std::string::npos || !setField(channel, name, word.substr(equals + 1))) {
            why = "\"" + word + "\" is not a field of a channel";
            return false;
        }
        // The check runs after setField, so a repeated field has already overwritten the first
        // value; the line fails either way.
        for (const std::string &earlier : seen) {
            if (earlier == name) {
                why = "field " + name + " given twice";
                return false;
            }
        }
        seen.push_back(name);
    }
    if (seen.size() != FieldCount) {
        why = "a channel line lacks fields";
        return false;
    }
    return true;
}

// Reads the whole file before adopting anything: `saved` and `before` are replaced only when every
// line is good, and on any fault they are left as they were. A stream may appear once among the
// plain lines and once among the "before " lines; each list is checked for repeats on its own.
bool readState(const char *path) {
    StateFileUse &state = pakvert_run().stateFile;
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        // With no file, the lists are left untouched and the run goes on.
        if (errno == ENOENT)
            return true; // the first run: every channel starts afresh
        std::fprintf(stderr, "Error: cannot read the state file %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    std::vector<SavedChannel> channels;
    std::vector<SavedChannel> earlier;
    std::string line;
    int number = 0;
    bool ok = true;
    bool ended = false;
    while (ok && !ended) {
        line.clear();
        int c;
        // Read byte by byte into a std::string, so that a NUL byte is kept and caught below rather
        // than cutting the line short.
        while ((c = std::fgetc(file)) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
        // pakvert_state_save ends every line it writes with '\n'. A last line without one is
        // therefore taken as a cut file, while a final '\n' followed by EOF ends the loop cleanly.
        // A file of zero bytes ends here with `number` at 0 and is refused below.
        ended = c == EOF;
        if (ended && line.empty())
            break;
        ++number;
        if (ended) {
            ok = damaged(path, number, "the file ends inside a line");
        } else if (line.find('\0') != std::string::npos) {
            ok = damaged(path, number, "a NUL byte");
        } else if (number == 1) {
            // First checks the "pakvert-state " prefix, to tell a foreign file from another
            // version, then checks the whole line.
            const std::string expected = std::string(FormatName) + " ";
            if (line.compare(0, expected.size(), expected) != 0) {
                std::fprintf(stderr,
                             "Error: %s is not a pakvert state file: its first line is not "
                             "\"%s %d\"\n",
                             path, FormatName, FormatVersion);
                ok = false;
            } else if (line != expected + std::to_string(FormatVersion)) {
                std::fprintf(stderr,
                             "Error: state file %s is of format version %s; this pakvert reads "
                             "version %d only\n",
                             path, line.c_str() + expected.size(), FormatVersion);
                ok = false;
            }
        } else {
            // rfind at position 0 tests whether the line starts with the prefix.
            const bool isBefore = line.rfind(BeforePrefix, 0) == 0;
            std::vector<SavedChannel> &list = isBefore ? earlier : channels;
            SavedChannel channel;
            std::string why;
            // On a bad line, damaged reports it and yields false. A line that failed to parse then
            // makes no second report for a repeat, since `ok` is already false.
            ok = parseChannel(isBefore ? line.substr(std::strlen(BeforePrefix)) : line, channel,
                              why) ||
                 damaged(path, number, why);
            for (const SavedChannel &other : list) {
                if (ok && other.stream == channel.stream)
                    ok = damaged(path, number, "stream " + channel.stream + " given twice");
            }
            list.push_back(channel);
        }
    }
    // fgetc gives EOF both at the end and on a read error; ferror tells the two apart.
    if (ok && std::ferror(file)) {
        std::fprintf(stderr, "Error: cannot read the state file %s: %s\n", path,
                     std::strerror(errno));
        ok = false;
    }
    if (ok && number == 0) {
        std::fprintf(stderr, "Error: state file %s is empty\n", path);
        ok = false;
    }
    std::fclose(file);
    if (ok) {
        state.saved = std::move(channels);
        state.before = std::move(earlier);
    }
    return ok;
}

// Locks a separate ".lock" file, not the state file. pakvert_state_save replaces the state file by
// rename, and a lock on the old inode would not cover the new file. The descriptor stays open in
// lockFd for the whole run until pakvert_state_close.
bool lockState(const char *path) {
    StateFileUse &state = pakvert_run().stateFile;
    const std::string lockPath = std::string(path) + ".lock";
    // O_CREAT makes the lock file at first use; this code does not remove it.
    state.lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (state.lockFd < 0) {
        std::fprintf(stderr, "Error: cannot open the lock file %s of the state file: %s\n",
                     lockPath.c_str(), std::strerror(errno));
        return false;
    }
    int locked;
    // LOCK_NB makes a second run fail at once instead of waiting. The call is retried only when a
    // signal interrupted it.
    while ((locked = flock(state.lockFd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0)
        return true;
    // Saved before close, which may change errno.
    const int reason = errno;
    close(state.lockFd);
    state.lockFd = -1;
    if (reason == EWOULDBLOCK)
        std::fprintf(stderr,
                     "Error: state file %s is in use by another run (it holds %s); two runs "
                     "must not continue one state\n",
                     path, lockPath.c_str());
    else
        std::fprintf(stderr, "Error: cannot lock the state file %s through %s: %s\n", path,
                     lockPath.c_str(), std::strerror(reason));
    return false;
}

// ---- Taking a channel's state up ----

NUV10_TSHDR headerOf(const SavedChannel &channel) {
    // The reverse of stateOf. The header starts zeroed, so fields that are not saved stay 0. tofs
    // and tols repeat beg and end, the end tag gets the begin tag's type, and only the begin tag's
    // clock fields are filled.
    NUV10_TSHDR hdr{};
    NUV10_TTAG &beg = hdr.cmn.ttag.beg;
    beg.type = static_cast<int>(channel.tag);
    hdr.cmn.ttag.end.type = beg.type;
    hdr.nsamp = static_cast<int>(channel.nsamp);
    hdr.nsint = channel.nsint;
    hdr.sint = channel.sint;
    hdr.srate = channel.srate;
    hdr.datatype = static_cast<int>(channel.datatype);
    hdr.cmn.beg = channel.beg;
    hdr.cmn.end = channel.end;
    hdr.tofs = channel.beg;
    hdr.tols = channel.end;
    beg.epoch = channel.epoch;
    hdr.cmn.ttag.end.epoch = channel.endEpoch;
    beg.merl.ext = static_cast<UINT32>(channel.merlExt);
    beg.merl.sys = channel.merlSys;
    beg.merl.pps = channel.merlPps;
    NUV10_MERL_CLOCK_STATUS &status = beg.merl.status;
    status.raw = static_cast<UINT16>(channel.merlStatus);
    status.init = (channel.merlFlags & FlagInit) != 0;
    status.pps = (channel.merlFlags & FlagPps) != 0;
    status.avail = (channel.merlFlags & FlagAvail) != 0;
    status.suspect = (channel.merlFlags & FlagSuspect) != 0;
    status.locked = (channel.merlFlags & FlagLocked) != 0;
    status.leapsec = (channel.merlFlags & FlagLeapsec) != 0;
    beg.ext = channel.tagExt;
    beg.sys = channel.tagSys;
    beg.hz = channel.tagHz;
    beg.offset = channel.tagOffset;
    return hdr;
}

// The packet is the saved last one again: the same sample interval and the
// same begin on the scale its channel is judged by.
bool repeatsLast(const NUV10_TSHDR &last, const NUV10_TSHDR &first) {
    // Merl tags are compared by their system counter; other tags are compared by begin time.
    const NUV10_TTAG &lastTag = last.cmn.ttag.beg;
    const NUV10_TTAG &firstTag = first.cmn.ttag.beg;
    if (first.nsint != last.nsint || firstTag.type != lastTag.type)
        return false;
    return firstTag.type == NUV10_TIMER_MERL ? firstTag.merl.sys == lastTag.merl.sys
                                             : first.cmn.beg == last.cmn.beg;
}

// Why a channel's first packet does not go on from the saved last one.
const char *whyNotContinuing(const NUV10_TSHDR &last, const NUV10_TSHDR &first) {
    // Used only for the warning text; the checks run in this order, so a changed interval is named
    // before any timing reason.
    if (first.nsint != last.nsint)
        return "has another sample interval than";
    if (first.cmn.beg <= last.cmn.end)
        return "does not begin after";
    return "does not follow without a gap";
}

// Copies the text into `buffer`, so the two times in one warning each have their own storage
// whatever time_to_str returns.
const char *timeText(double seconds, char *buffer, size_t size) {
    std::snprintf(buffer, size, "%s", time_to_str(nepoch_to_int(seconds), date_fmt));
    return buffer;
}

// Moves every time of a header by `delta` seconds.
void shiftTimes(NUV10_TSHDR &hdr, double delta) {
    hdr.cmn.beg += delta;
    hdr.cmn.end += delta;
    hdr.tofs += delta;
    hdr.tols += delta;
    hdr.cmn.ttag.beg.epoch += delta;
    hdr.cmn.ttag.end.epoch += delta;
}

// prev_ihdr and curr_ihdr both become the saved last packet, so this run's first packet is judged
// as that packet's successor. Only when first_offset is nonzero is first_ihdr moved and
// start_leap_seconds taken over. For example, a saved nextBegin of 105.0 moves first_ihdr to begin
// at 105.0, where counting resumes from ts_nsamp 0.
void takeUp(hash_info &rec, const SavedChannel &channel, const NUV10_TSHDR &last) {
    rec.curr_ihdr = last;
    rec.prev_ihdr = last;
    // The packet is judged against the saved last one, and its samples
    // counted on from where that one's timeseries expects them: this run's
    // timeseries begins as the continuation of the saved one.
    rec.ts_npkt = 1;
    rec.ts_nsamp = 0;
    rec.chan_npkt = static_cast<long>(channel.packets);
    rec.first_offset = channel.firstOffset;
    rec.curr_offset = channel.currOffset;
    rec.is_reboot = channel.reboot ? TRUE : FALSE;
    rec.large_offset = channel.largeOffset ? TRUE : FALSE;
    rec.is_questionable_ttag = channel.questionable ? TRUE : FALSE;
    rec.is_sequential = channel.sequential ? TRUE : FALSE;
    rec.first_pkt_timed = channel.firstTimed ? TRUE : FALSE;
    rec.confirmed = channel.confirmed ? TRUE : FALSE;
    rec.confirmed_at = channel.confirmedAt;
    rec.offset_given = channel.offsetGiven ? TRUE : FALSE;
    if (channel.firstOffset != 0) {
        shiftTimes(rec.first_ihdr, channel.nextBegin - rec.first_ihdr.cmn.beg);
        rec.start_leap_seconds = static_cast<int>(channel.startLeapSeconds);
    }
    // Set after the shift, so that it agrees with the moved first_ihdr.
    rec.error.pkt = rec.first_ihdr;
}

// The reverse of headerOf: of the time tags, only the begin tag's clock values, raw status and
// flag bits are kept.
SavedChannel stateOf(const hash_info &rec) {
    SavedChannel channel;
    channel.key = rec.key;
    channel.stream = rec.sncl;
    const NUV10_TSHDR &last = rec.curr_ihdr;
    const NUV10_TTAG &beg = last.cmn.ttag.beg;
    channel.tag = beg.type;
    channel.nsamp = last.nsamp;
    channel.nsint = last.nsint;
    channel.sint = last.sint;
    channel.srate = last.srate;
    channel.datatype = last.datatype;
    channel.beg = last.cmn.beg;
    channel.end = last.cmn.end;
    channel.epoch = beg.epoch;
    channel.endEpoch = last.cmn.ttag.end.epoch;
    channel.merlExt = beg.merl.ext;
    channel.merlSys = beg.merl.sys;
    channel.merlPps = beg.merl.pps;
    const NUV10_MERL_CLOCK_STATUS &status = beg.merl.status;
    channel.merlStatus = status.raw;
    channel.merlFlags = (status.init ? FlagInit : 0u) | (status.pps ? FlagPps : 0u) |
                        (status.avail ? FlagAvail : 0u) | (status.suspect ? FlagSuspect : 0u) |
                        (status.locked ? FlagLocked : 0u) | (status.leapsec ? FlagLeapsec : 0u);
    channel.tagExt = beg.ext;
    channel.tagSys = beg.sys;
    channel.tagHz = beg.hz;
    channel.tagOffset = beg.offset;
    channel.packets = rec.chan_npkt;
    channel.firstOffset = rec.first_offset;
    channel.currOffset = rec.curr_offset;
    channel.reboot = rec.is_reboot;
    channel.largeOffset = rec.large_offset;
    channel.questionable = rec.is_questionable_ttag;
    channel.sequential = rec.is_sequential;
    channel.firstTimed = rec.first_pkt_timed;
    channel.confirmed = rec.confirmed;
    channel.confirmedAt = rec.confirmed_at;
    channel.offsetGiven = rec.offset_given;
    // The cumulative error of a packet is its begin time against the start
    // plus the samples so far, corrected by the inserted seconds since the
    // start: counted from the next sample instead, those before it move
    // from the correction into the start.
    const double start = rec.first_ihdr.cmn.beg;
    // For example, a start of 100.0, 500 samples and an sint of 0.01 give a nextBegin of 105.0.
    channel.nextBegin = start + static_cast<double>(rec.ts_nsamp) * last.sint;
    // For example, a start_leap_seconds of 1 with one leap second between start and nextBegin is
    // saved as 0.
    channel.startLeapSeconds =
        rec.start_leap_seconds - leap_seconds_between(start, channel.nextBegin);
    return channel;
}

// Writes channel and stream first, then the three tables in order, each value as name=value. Reals
// are written with %a so that they read back unchanged.
void writeChannel(FILE *file, const SavedChannel &channel, const char *prefix = "") {
    std::fprintf(file, "%schannel=%s stream=%s", prefix, channel.key.c_str(),
                 channel.stream.c_str());
    for (const IntegerField &field : IntegerFields)
        std::fprintf(file, " %s=%lld", field.name, channel.*field.member);
    for (const CountField &field : CountFields)
        std::fprintf(file, " %s=%llu", field.name, channel.*field.member);
    for (const RealField &field : RealFields)
        std::fprintf(file, " %s=%a", field.name, channel.*field.member);
    std::fprintf(file, "\n");
}

// Reports the failure and removes the temporary file, so a failed save leaves the old state file
// as it was. Returns FALSE so the caller can return it directly.
BOOL failedWrite(const std::string &temporary, const char *what) {
    std::fprintf(stderr, "Error: cannot write the state file %s (%s %s): %s\n", pakvert_state_path,
                 what, temporary.c_str(), std::strerror(errno));
    unlink(temporary.c_str());
    return FALSE;
}

// For example, "state" gives ".", "/state" gives "/", and "a/b/state" gives "a/b".
std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the state `channel` goes on into the run whose first packet of the
// channel is `first`.
bool continuesInto(const SavedChannel &channel, const NUV10_TSHDR &first) {
    const NUV10_TSHDR last = headerOf(channel);
    // A reboot under way goes on with whatever system time the packet has,
    // and the saved last packet sent again (inputs cut with one packet in
    // both) is dropped: the judgement of the packet decides, as in one run.
    return channel.reboot || repeatsLast(last, first) || pakvert_pkt_continues(&last, &first);
}

// Sets `list`'s state of `stream` to `channel` in its place (or at the
// end), or removes it without one.
void replaceState(std::vector<SavedChannel> &list, const std::string &stream,
                  const SavedChannel *channel) {
    // Keeps the list's order: an existing entry is overwritten where it stands.
    const auto at = std::find_if(list.begin(), list.end(),
                                 [&](const SavedChannel &other) { return other.stream == stream; });
    if (channel == nullptr) {
        if (at != list.end())
            list.erase(at);
    } else if (at != list.end()) {
        *at = *channel;
    } else {
        list.push_back(*channel);
    }
}

} // namespace

// Locks before reading, so that two runs cannot both read one state. A read that fails lets the
// lock go again. kept is set only when both steps succeed.
BOOL pakvert_state_open(void) {
    if (pakvert_state_path[0] == '\0')
        return TRUE;
    if (!lockState(pakvert_state_path))
        return FALSE;
    if (!readState(pakvert_state_path)) {
        pakvert_state_close();
        return FALSE;
    }
    pakvert_run().stateFile.kept = true;
    return TRUE;
}

// Matches on both stream and key, and only the first such saved entry counts. When the first
// packet does not follow the saved state, the state the previous run took up ("before") is tried
// next; this fits a run that reads the previous run's inputs again. A channel with no saved entry
// is left as it is.
void pakvert_state_restore(int i, const NUV10_TSHDR *first) {
    StateFileUse &state = pakvert_run().stateFile;
    hash_info &rec = h[i];
    for (const SavedChannel &channel : state.saved) {
        if (channel.stream != rec.sncl || channel.key != rec.key)
            continue;
        const NUV10_TSHDR last = headerOf(channel);
        const auto earlier =
            std::find_if(state.before.begin(), state.before.end(), [&](const auto &other) {
                return other.stream == channel.stream && other.key == channel.key;
            });
        const SavedChannel *from =
            continuesInto(channel, *first)                                     ? &channel
            : earlier != state.before.end() && continuesInto(*earlier, *first) ? &*earlier
                                                                               : nullptr;
        if (from != nullptr) {
            takeUp(rec, *from, headerOf(*from));
            // Records the state this run began from; pakvert_state_note_channels keeps it as the
            // channel's "before" line.
            state.takenUp.push_back(*from);
        } else if (warn) {
            char begins[64];
            char ended[64];
            std::fprintf(stderr,
                         "Warning: %s: the timing state in %s does not carry over: the first "
                         "packet, at %s, %s the last one the state was saved from (ended %s); "
                         "the channel starts afresh\n",
                         rec.sncl, pakvert_state_path,
                         timeText(first->cmn.beg, begins, sizeof begins),
                         whyNotContinuing(last, *first),
                         timeText(last.cmn.end + last.sint, ended, sizeof ended));
        }
        return;
    }
}

// Only channels that have a header and a current timeseries are noted. A channel that saw no
// packets this run keeps its saved and "before" entries unchanged.
void pakvert_state_note_channels(void) {
    StateFileUse &state = pakvert_run().stateFile;
    if (!state.kept)
        return;
    for (int i = 0; i < num_sncl; ++i) {
        const hash_info &rec = h[i];
        // A state-of-health channel is not judged; its source's state is kept.
        if (rec.shdr == nullptr || rec.ts_npkt == 0 || pakvert_soh_channel(i))
            continue;
        const SavedChannel channel = stateOf(rec);
        const auto from =
            std::find_if(state.takenUp.begin(), state.takenUp.end(),
                         [&](const auto &other) { return other.stream == channel.stream; });
        // The "before" entry becomes the state taken up this run, or is removed when the channel
        // started afresh. It is looked up by stream alone.
        replaceState(state.before, channel.stream, from != state.takenUp.end() ? &*from : nullptr);
        replaceState(state.saved, channel.stream, &channel);
    }
}

// Writes a temporary file beside the state file (same path plus a suffix), syncs it, then renames
// it over the state file. Readers thus see either the old whole file or the new one. The lines are
// the version line, the saved states, then the "before" states.
BOOL pakvert_state_save(void) {
    StateFileUse &state = pakvert_run().stateFile;
    if (!state.kept)
        return TRUE;
    std::string temporary = std::string(pakvert_state_path) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return failedWrite(temporary, "making");
    // mkstemp makes the file for its owner alone; the state file is made as
    // any other file of the run, by the user's umask.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        // fdopen failed, so no FILE owns the descriptor and it is closed here.
        close(fd);
        return failedWrite(temporary, "opening");
    }
    std::fprintf(file, "%s %d\n", FormatName, FormatVersion);
    for (const SavedChannel &channel : state.saved)
        writeChannel(file, channel);
    for (const SavedChannel &channel : state.before)
        writeChannel(file, channel, BeforePrefix);
    // The result of flushing and syncing is taken before fclose; fclose runs in every case to
    // close the stream and its descriptor.
    const bool written = std::fflush(file) == 0 && fsync(fd) == 0;
    if (std::fclose(file) != 0 || !written)
        return failedWrite(temporary, "writing");
    if (rename(temporary.c_str(), pakvert_state_path) != 0)
        return failedWrite(temporary, "renaming");
    // The rename itself is made lasting by syncing the directory.
    const int directory = open(directoryOf(pakvert_state_path).c_str(), O_RDONLY | O_DIRECTORY);
    // The save counts as done even when the directory cannot be opened for the sync.
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return TRUE;
}

// Leaves lockFd at -1, so a second call does nothing. pakvert_state_open also calls it when
// reading fails.
void pakvert_state_close(void) {
    StateFileUse &state = pakvert_run().stateFile;
    if (state.lockFd >= 0)
        close(state.lockFd);
    state.lockFd = -1;
}
