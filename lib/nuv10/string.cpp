// Texts of the library's return codes and one-line summaries of decoded
// headers and packets.
#include "nuv10.h"

#include "timetext.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>
#include <type_traits>

namespace {

struct MESSAGE_MAP {
    int code;
    const char *text;
};

// Ended by an entry without text.
constexpr MESSAGE_MAP ErrorMessages[] = {
    {NUV10_OK, "OK"},         {NUV10_EINVAL, "EINVAL"},
    {NUV10_ESRATE, "ESRATE"}, {NUV10_EMSGSIZE, "EMSGSIZE"},
    {NUV10_IOERR, "IOERR"},   {NUV10_DATAERR, "DATAERR"},
    {NUV10_EOF, "EOF"},       {0, nullptr},
};

constexpr const char *UnknownError = "unknown error";

struct TypeLabel {
    int type;
    const char *label;
};
constexpr TypeLabel TypeLabels[] = {
    {NUV10_TYPE_TS, "TS"}, {NUV10_TYPE_CA, "CA"},     {NUV10_TYPE_CF, "CF"},
    {NUV10_TYPE_LM, "LM"}, {NUV10_TYPE_OSKLOG, "OL"},
};
constexpr const char *UnknownLabel = "??";

struct DataTypeName {
    int datatype;
    const char *name;
};
constexpr DataTypeName DataTypeNames[] = {
    {NUV10_DATA_INT32, "i4"},  {NUV10_DATA_INT16, "i2"},  {NUV10_DATA_INT8, "i1"},
    {NUV10_DATA_REAL64, "f8"}, {NUV10_DATA_REAL32, "f4"},
};

// Every line fits this; a caller's buffer must be at least as large as the
// line it receives, and this many bytes always suffice.
constexpr std::size_t LineCapacity = 1024;

// Appends formatted pieces to the text already in a buffer, never past the
// line capacity.
class LineWriter {
  public:
    explicit LineWriter(char *buffer, std::size_t start = 0) : buffer_(buffer), length_(start) {
        // Writing a NUL at start lets a writer resume after text already in the buffer without
        // losing it. The buffer must therefore hold at least start + 1 bytes.
        buffer_[length_] = '\0';
    }

    [[gnu::format(printf, 2, 3)]] void add(const char *format, ...) {
        // Once the line holds LineCapacity - 1 characters, every further piece is dropped without
        // a call to vsnprintf.
        if (length_ + 1 >= LineCapacity) {
            return;
        }
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length the whole piece would have had, not what fit. With length
        // 1000 and a 40-character piece, only 23 characters and the NUL are stored.
        const int count = std::vsnprintf(buffer_ + length_, LineCapacity - length_, format, args);
        va_end(args);
        // A negative count (an encoding error) leaves the length as it was. Otherwise the clamp
        // keeps length_ on the stored text: in the example above it becomes min(1040, 1023) =
        // 1023.
        if (count > 0) {
            length_ = std::min(length_ + static_cast<std::size_t>(count), LineCapacity - 1);
        }
    }
    std::size_t length() const { return length_; }
    char *text() const { return buffer_; }

  private:
    char *buffer_;
    std::size_t length_;
};

// One character for a clock status, the first rule that applies.
char StatusFlag(const NUV10_CLOCK_STATUS &status) {
    // Checks run in order and the first match wins. A clock that is initialised, suspect and
    // unlocked shows '?', not '-'.
    if (!status.init) {
        return 'U';
    }
    if (status.suspect) {
        return '?';
    }
    if (!status.avail) {
        return '*';
    }
    if (!status.locked) {
        return '-';
    }
    return ' ';
}

void PrintStatusFlag(char *string, const NUV10_CLOCK_STATUS *status) {
    // string must hold two bytes: the flag and its NUL.
    string[0] = StatusFlag(*status);
    string[1] = '\0';
}

const char *TypeLabelOf(int type) {
    for (const TypeLabel &entry : TypeLabels) {
        if (entry.type == type) {
            return entry.label;
        }
    }
    return UnknownLabel;
}

// A scan from the first sample: the first of equal values stays (0 before
// -0 shows as 0), and a value that compares with nothing (NaN) is passed over
// unless it is the first.
template <typename Sample> void AddExtremes(LineWriter &line, std::span<const Sample> samples) {
    // front() needs at least one sample; nuv10TStoString returns before this for nsamp <= 0. If
    // the first sample is NaN, every comparison is false, so it stays as both extremes.
    Sample smallest = samples.front();
    Sample largest = samples.front();
    for (const Sample value : samples.subspan(1)) {
        if (value < smallest) {
            smallest = value;
        }
        if (value > largest) {
            largest = value;
        }
    }
    if constexpr (std::is_floating_point_v<Sample>) {
        line.add(" %12.5e %12.5e", static_cast<double>(smallest), static_cast<double>(largest));
    } else {
        // Every integer sample type (8, 16 or 32 bits) fits an int, so the cast loses nothing.
        line.add(" %12d %12d", static_cast<int>(smallest), static_cast<int>(largest));
    }
}

template <typename Sample> std::span<const Sample> SamplesOf(const Sample *store, int nsamp) {
    return {store, static_cast<std::size_t>(nsamp)};
}

} // namespace

extern "C" {

// The interface hands out char * for C callers; the texts are constant and
// must not be written through it.
char *nuv10ErrorString(int code) {
    // The loop stops at the entry whose text is null, so that entry's code 0 is never compared;
    // NUV10_OK, also 0, is found first.
    for (const MESSAGE_MAP *entry = ErrorMessages; entry->text != nullptr; ++entry) {
        if (entry->code == code) {
            return const_cast<char *>(entry->text);
        }
    }
    return const_cast<char *>(UnknownError);
}

char *nuv10DataTypeString(NUV10_TSHDR *hdr) {
    if (hdr != nullptr) {
        for (const DataTypeName &entry : DataTypeNames) {
            if (entry.datatype == hdr->datatype) {
                return const_cast<char *>(entry.name);
            }
        }
    }
    return const_cast<char *>(UnknownLabel);
}

char *nuv10CMNHDRtoString(NUV10_CMNHDR *hdr, char *msgbuf) {
    // Without msgbuf, every call writes the same static buffer, so the text returned earlier is
    // overwritten by the next such call.
    static char mt_unsafe_buffer[LineCapacity];
    LineWriter line(msgbuf != nullptr ? msgbuf : mt_unsafe_buffer);
    line.add("%s", TypeLabelOf(hdr->type));
    line.add(" %d.%d", hdr->format, hdr->subformat);
    // A boxid of 0xFFFF marks a subformat without one, so the serial number is shown instead, as
    // 15 hex digits.
    if (hdr->boxid == 0xFFFF) {
        line.add(" %015llX", static_cast<unsigned long long>(hdr->serialno));
    } else {
        line.add(" %04X", static_cast<unsigned>(hdr->boxid));
    }
    line.add(" %s", nuv10text::SampleTime(hdr->beg).data());
    line.add(" %4d", hdr->nbytes);
    if (hdr->extra.valid) {
        line.add(" 0x%08x", static_cast<unsigned>(hdr->extra.seqno));
        if (nuv10HaveOrigSeqno(hdr)) {
            line.add(" 0x%08x", static_cast<unsigned>(hdr->extra.origseqno));
        }
        // Here a zero host time stamp is left out. nuv10TSHDRtoString prints it whenever
        // extra.valid is set.
        if (hdr->extra.tstamp != 0) {
            line.add(" %s", nuv10text::HostTime(hdr->extra.tstamp).data());
        }
    }
    return line.text();
}

size_t nuv10EscapeBytes(const char *bytes, size_t length, int flags, char *text, size_t size) {
    size_t written = 0;
    // put counts every byte, stored or not, which makes the return value the length of the whole
    // escaped text. It stores a byte only while one place is left for the NUL. With size 5, "a\nb"
    // and flags 0, the escaped text is 6 bytes and the buffer gets "a\x0".
    const auto put = [&](char c) {
        if (written + 1 < size) {
            text[written] = c;
        }
        ++written;
    };
    constexpr char Hex[] = "0123456789abcdef";
    for (size_t index = 0; index < length; ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        // Without their flags, a backslash or a quote is a printable byte and is copied as it is
        // by the branch below.
        if ((byte == '\\' && (flags & NUV10_ESCAPE_BACKSLASH) != 0) ||
            (byte == '"' && (flags & NUV10_ESCAPE_QUOTE) != 0)) {
            put('\\');
            put(static_cast<char>(byte));
        } else if ((byte == '\n' || byte == '\t') && (flags & NUV10_ESCAPE_NEWLINE_TAB) != 0) {
            put('\\');
            put(byte == '\n' ? 'n' : 't');
        } else if ((byte >= 0x20 && byte < 0x7f) ||
                   (byte >= 0x80 && (flags & NUV10_ESCAPE_KEEP_HIGH) != 0)) {
            put(static_cast<char>(byte));
        } else {
            put('\\');
            put('x');
            put(Hex[byte >> 4]);
            put(Hex[byte & 0xf]);
        }
    }
    if (size > 0) {
        // The NUL ends the stored text at min(written, size - 1), so a cut text is still
        // terminated. size 0 writes nothing at all.
        text[std::min(written, size - 1)] = '\0';
    }
    return written;
}

size_t nuv10PrintableName(const char *name, char *text, size_t size) {
    // The length stops at the first NUL, so a NUL byte is never escaped here, unlike in
    // nuv10EscapeBytes with an explicit length.
    return nuv10EscapeBytes(name, std::char_traits<char>::length(name), 0, text, size);
}

char *nuv10TSHDRtoString(NUV10_TSHDR *hdr, char *msgbuf) {
    static char mt_unsafe_buffer[LineCapacity];
    LineWriter line(msgbuf != nullptr ? msgbuf : mt_unsafe_buffer);
    char flag[2];
    char name[NUV10_PRINTABLE_NAME_LEN];
    // One buffer serves both names; each is copied into the line by add before it is overwritten.
    nuv10PrintableName(hdr->sname, name, sizeof name);
    line.add("%s", name);
    nuv10PrintableName(hdr->cname, name, sizeof name);
    line.add(" %-5s", name);
    PrintStatusFlag(flag, &hdr->cmn.ttag.beg.status);
    line.add(" %s%s", nuv10text::SampleTime(hdr->tofs).data(), flag);
    PrintStatusFlag(flag, &hdr->cmn.ttag.end.status);
    line.add(" %s%s", nuv10text::SampleTime(hdr->tols).data(), flag);
    line.add(" %6.3lf", hdr->sint);
    line.add(" %3d", hdr->gain);
    line.add(" %3d", hdr->nsamp);
    // An asterisk after the count flags a data area with bytes left over after the samples.
    line.add(" %4d%c", hdr->unused, hdr->unused != 0 ? '*' : ' ');
    if (hdr->cmn.extra.valid) {
        line.add(" 0x%08x", static_cast<unsigned>(hdr->cmn.extra.seqno));
        if (nuv10HaveOrigSeqno(&hdr->cmn)) {
            line.add(" 0x%08x", static_cast<unsigned>(hdr->cmn.extra.origseqno));
        }
        line.add(" %s", nuv10text::HostTime(hdr->cmn.extra.tstamp).data());
    }
    return line.text();
}

// A packet without samples has no extremes; it shows the columns of an
// unknown sample type rather than whatever an earlier packet left in the store.
char *nuv10TStoString(NUV10_TS *ts, char *msgbuf) {
    static char mt_unsafe_buffer[LineCapacity];
    char *buffer = msgbuf != nullptr ? msgbuf : mt_unsafe_buffer;
    nuv10TSHDRtoString(&ts->hdr, buffer);
    // The header line is written first, then the writer resumes at its end so the extremes are
    // appended to it.
    LineWriter line(buffer, std::char_traits<char>::length(buffer));
    const int nsamp = ts->hdr.nsamp;
    if (nsamp <= 0) {
        line.add(" ???????????? ????????????");
        return line.text();
    }
    // Each count is capped at its type's store size, so an nsamp beyond the store reads no
    // further. For example, nsamp 5000 with INT32 samples scans 4080.
    switch (ts->hdr.datatype) {
    case NUV10_DATA_INT8:
        AddExtremes(line, SamplesOf(ts->data.int8, std::min(nsamp, NUV10_MAXSAMP_INT8)));
        break;
    case NUV10_DATA_INT16:
        AddExtremes(line, SamplesOf(ts->data.int16, std::min(nsamp, NUV10_MAXSAMP_INT16)));
        break;
    case NUV10_DATA_INT32:
        AddExtremes(line, SamplesOf(ts->data.int32, std::min(nsamp, NUV10_MAXSAMP_INT32)));
        break;
    case NUV10_DATA_REAL32:
        AddExtremes(line, SamplesOf(ts->data.real32, std::min(nsamp, NUV10_MAXSAMP_REAL32)));
        break;
    case NUV10_DATA_REAL64:
        AddExtremes(line, SamplesOf(ts->data.real64, std::min(nsamp, NUV10_MAXSAMP_REAL64)));
        break;
    default:
        line.add(" ???????????? ????????????");
        break;
    }
    return line.text();
}

} // extern "C"
