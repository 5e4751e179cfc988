#include "leapseconds.h"

#include "pakvert.h"
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <strings.h>

struct lstable lstable_local;

namespace {

constexpr const char *MON[13] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",  "Jul",
                                 "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};

// The path buffer of the loader holds this many bytes, terminator included.
constexpr std::size_t PathBufferSize = 4096;
// 254 characters of a line and the terminator; a longer line is read in pieces.
constexpr int LineBufferSize = 255;
// Lines (pieces of longer lines included) read at most. The time-zone
// database's list has a few hundred; a character device is accepted as the
// file, and one that never ends must not hold the run.
constexpr int MaxLines = 10000;
// Years a leap-second line may name.
constexpr int FirstYear = 1;
constexpr int LastYear = 9999;
// Longest keyword, month name, correction or type word the entry record holds.
constexpr std::size_t WordMax = 9;

// Outcome of the format and read checks of the one load of the run.
int status = 0;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

using Word = char[WordMax + 1];

// The nine conversions of "%s %d %s %d %d:%d:%d %s %s".
struct EntryFields {
    Word keyword;
    int year;
    Word month;
    int day;
    int hour;
    int minute;
    int second;
    Word correction;
    Word type;
};

// Reads an entry line with the conventions of scanf (any white space, tabs
// included, separates fields; a number may be preceded by white space and
// a sign) but refuses, instead of truncating or overflowing, a word longer
// than its field and a number outside the range of int.
class EntryScanner {
  public:
    explicit EntryScanner(std::string_view text) : rest(text) {}

    bool word(Word &out) {
        skipSpace();
        std::size_t length = 0;
        while (length < rest.size() && !isSpace(rest[length]))
            ++length;
        if (length == 0 || length > WordMax)
            return false;
        std::memcpy(out, rest.data(), length);
        out[length] = '\0';
        rest.remove_prefix(length);
        return true;
    }

    bool integer(int &out) {
        skipSpace();
        bool negative = false;
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
            negative = rest.front() == '-';
            rest.remove_prefix(1);
        }
        if (rest.empty() || !isDigit(rest.front()))
            return false;
        long long value = 0;
        while (!rest.empty() && isDigit(rest.front())) {
            value = value * 10 + (rest.front() - '0');
            if (value > static_cast<long long>(INT_MAX) + 1)
                return false;
            rest.remove_prefix(1);
        }
        if (negative)
            value = -value;
        if (value > INT_MAX)
            return false;
        out = static_cast<int>(value);
        return true;
    }

    bool literal(char expected) {
        if (rest.empty() || rest.front() != expected)
            return false;
        rest.remove_prefix(1);
        return true;
    }

  private:
    static bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void skipSpace() {
        while (!rest.empty() && isSpace(rest.front()))
            rest.remove_prefix(1);
    }

    std::string_view rest;
};

bool parseEntry(const char *line, EntryFields &fields) {
    EntryScanner scanner(line);
    return scanner.word(fields.keyword) && scanner.integer(fields.year) &&
           scanner.word(fields.month) && scanner.integer(fields.day) &&
           scanner.integer(fields.hour) && scanner.literal(':') && scanner.integer(fields.minute) &&
           scanner.literal(':') && scanner.integer(fields.second) &&
           scanner.word(fields.correction) && scanner.word(fields.type);
}

// 1 to 12, or 0 for a name that is none of the twelve.
int monthNumber(const char *name) {
    for (int index = 0; MON[index] != nullptr; ++index) {
        if (strcasecmp(name, MON[index]) == 0)
            return index + 1;
    }
    return 0;
}

bool fieldsInRange(const EntryFields &fields, int month) {
    if (fields.year < FirstYear || fields.year > LastYear)
        return false;
    // The day of the year of the next month's first (of the next year's for
    // December) less that of this month's first.
    const int days = static_cast<int>(utilYmdtojd(fields.year, month + 1, 1) -
                                      utilYmdtojd(fields.year, month, 1));
    return fields.day >= 1 && fields.day <= days && fields.hour >= 0 && fields.hour <= 23 &&
           fields.minute >= 0 && fields.minute <= 59 && fields.second >= 0 && fields.second <= 60;
}

// Called after a format error's message: the error is recorded and stops
// the reading, in either of the kit's modes; the caller decides whether the
// run goes on.
int formatError() {
    std::fflush(stderr);
    return -4;
}

// Checks one entry line and appends it to the table; 0, or the status of a
// format error.
int loadEntry(const char *line, int lineNumber) {
    lstable &table = lstable_local;
    if (table.nleapseconds >= MAX_LEAPSECONDS) {
        std::fprintf(stderr, "Error: too many leapsecond entries - line %d\n", lineNumber);
        return formatError();
    }

    EntryFields fields{};
    int month = 0;
    // A field outside the calendar (an unknown month name, a day the month
    // does not have, a time past 23:59:60, a year of more than four digits)
    // only gives a meaningless moment, and the arithmetic on it could leave
    // the range of int: such a line is refused like one that lacks a field.
    if (!parseEntry(line, fields) || (month = monthNumber(fields.month)) == 0 ||
        !fieldsInRange(fields, month)) {
        std::fprintf(stderr, "Error: invalid leapsecond line - line %d\n", lineNumber);
        return formatError();
    }
    // Days of the months before, then the day of the month.
    const int dayOfYear = static_cast<int>(utilYmdtojd(fields.year, month, 1)) - 1 + fields.day;

    LSINFO entry{};
    entry.exttime.year = fields.year;
    entry.exttime.doy = dayOfYear;
    entry.exttime.month = month;
    entry.exttime.day = fields.day;
    entry.exttime.hour = fields.hour;
    entry.exttime.minute = fields.minute;
    entry.exttime.second = fields.second;
    entry.exttime.usec = 0;

    switch (fields.correction[0]) {
    case '+':
        entry.leap_value = 1;
        break;
    case '-':
        entry.leap_value = -1;
        break;
    default:
        entry.leap_value = 0;
        std::fprintf(stderr, "Error: invalid leapsecond correction - line %d\n", lineNumber);
        return formatError();
    }

    // The kit cannot convert a second that does not exist on its own clock,
    // so the moment is converted from the last second that surely exists
    // before it and moved forward afterwards.
    EXT_TIME conversionTime = entry.exttime;
    conversionTime.second = entry.leap_value > 0 ? 59 : 57;
    const int delta = fields.second - conversionTime.second;
    entry.inttime = ext_to_int(conversionTime);
    entry.tepoch = int_to_tepoch(entry.inttime);
    entry.nepoch = int_to_nepoch(entry.inttime);
    entry.inttime.second += delta;
    entry.tepoch += delta;
    // The leap-second-free count has no inserted second: it goes on at the
    // next whole second, the midnight that follows.
    entry.nepoch += entry.leap_value > 0 ? 1.0 : delta;

    const int count = table.nleapseconds;
    entry.total_offset =
        count == 0 ? entry.leap_value : table.lsinfo[count - 1].total_offset + entry.leap_value;

    const INT_TIME previous = count == 0 ? INT_TIME{1970, 0, 0} : table.lsinfo[count - 1].inttime;
    if (tdiff(entry.inttime, previous) / 1000000.0 < 0.0) {
        std::fprintf(stderr, "Error: leapsecond table not in increasing time order.\n");
        std::fprintf(stderr, "%s\n", line);
        return formatError();
    }

    table.lsinfo[count] = entry;
    table.nleapseconds = count + 1;
    return 0;
}

// Regular files and character devices are read; anything else (a
// directory, a fifo, a socket) is not a list of leap seconds.
bool isReadableKind(const struct stat &info) {
    return S_ISREG(info.st_mode) || S_ISCHR(info.st_mode);
}

struct OpenedFile {
    FILE *file = nullptr;   // null when the file cannot be opened
    bool wrongKind = false; // opened, but it is none of the kinds read
};

// Opens without waiting for a writer (a fifo put in the file's place after
// it was looked at would otherwise block the open for good) and checks the
// kind of what was opened; reads then wait for data as usual.
OpenedFile openWithoutWaiting(const char *path) {
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !isReadableKind(info)) {
        close(descriptor);
        return {nullptr, true};
    }
    const int flags = fcntl(descriptor, F_GETFL);
    FILE *file = nullptr;
    if (flags >= 0 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0)
        file = fdopen(descriptor, "r");
    if (file == nullptr)
        close(descriptor);
    return {file, false};
}

enum class LinePiece { Text, HoldsNul, End };

// Reads the next line into `line` as fgets would: up to and including its
// newline, or its next LineBufferSize - 1 characters when it is longer.
// Unlike fgets it tells whether the piece holds a NUL byte.
LinePiece readLinePiece(FILE *file, char (&line)[LineBufferSize]) {
    std::size_t length = 0;
    bool holdsNul = false;
    while (length < LineBufferSize - 1) {
        const int c = std::getc(file);
        if (c == EOF)
            break;
        holdsNul = holdsNul || c == '\0';
        line[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[length] = '\0';
    if (length == 0)
        return LinePiece::End;
    return holdsNul ? LinePiece::HoldsNul : LinePiece::Text;
}

} // namespace

int init_leap_second_table_local(void) {
    if (lstable_local.initialized)
        return status;
    lstable_local.initialized = 1;

    const char *fromEnvironment = std::getenv(LEAPSECONDS_ENV);
    const char *path = fromEnvironment != nullptr ? fromEnvironment : LEAPSECONDS_DEFAULT_FILE;
    // Without a file of our own, the time-zone database's list (same format)
    // serves; only when neither is there is the warning printed.
    struct stat defaultInfo;
    if (fromEnvironment == nullptr && stat(LEAPSECONDS_DEFAULT_FILE, &defaultInfo) != 0 &&
        errno == ENOENT && access(LEAPSECONDS_SYSTEM_FILE, R_OK) == 0)
        path = LEAPSECONDS_SYSTEM_FILE;
    // A name that does not fit the path buffer is one the loader cannot open.
    if (std::strlen(path) >= PathBufferSize) {
        std::fprintf(stderr, "Warning: unable to open leap second file: %s\n", path);
        return 1;
    }

    struct stat info;
    if (stat(path, &info) == 0 && !isReadableKind(info)) {
        std::fprintf(stderr, "Error: invalid leapsecond file %s\n", path);
        return -1;
    }

    const OpenedFile opened = openWithoutWaiting(path);
    if (opened.wrongKind) {
        std::fprintf(stderr, "Error: invalid leapsecond file %s\n", path);
        return -1;
    }
    FilePtr file(opened.file);
    if (!file) {
        std::fprintf(stderr, "Warning: unable to open leap second file: %s\n", path);
        return 1;
    }

    char line[LineBufferSize];
    int lineNumber = 0;
    while (status == 0) {
        const LinePiece piece = readLinePiece(file.get(), line);
        if (piece == LinePiece::End)
            break;
        ++lineNumber;
        if (lineNumber > MaxLines) {
            std::fprintf(stderr,
                         "Error: leapsecond file %s holds more than %d lines, the rest is not "
                         "read - line %d\n",
                         path, MaxLines, lineNumber);
            status = formatError();
            break;
        }
        // Text stops at a NUL byte: what follows it would go unread, and a
        // line of them would look empty.
        if (piece == LinePiece::HoldsNul) {
            std::fprintf(stderr, "Error: invalid leapsecond line - line %d\n", lineNumber);
            status = formatError();
            break;
        }
        // The newline is still in place here, so only a last line without
        // one loses its trailing blanks.
        trim(line);
        const std::size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[length - 1] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        status = loadEntry(line, lineNumber);
    }

    if (std::ferror(file.get())) {
        std::fprintf(stderr, "Error: reading leap second file: %s\n", path);
        status = -1;
    }
    return status;
}

namespace {

// Loads the table on the first lookup. The run goes on with the entries
// read, but a list that could not be read whole fails it.
void loadForLookup() {
    if (!lstable_local.initialized && init_leap_second_table_local() < 0)
        pakvert_run_failed = TRUE;
}

} // namespace

LSINFO *is_leap_second_n(double nepoch) {
    loadForLookup();
    const double wholeSecond = std::floor(nepoch);
    for (int index = lstable_local.nleapseconds - 1; index >= 0; --index) {
        if (lstable_local.lsinfo[index].nepoch == wholeSecond)
            return &lstable_local.lsinfo[index];
    }
    return nullptr;
}

int leap_seconds_between(double from, double to) {
    loadForLookup();
    int seconds = 0;
    for (int index = 0; index < lstable_local.nleapseconds; ++index) {
        const LSINFO &entry = lstable_local.lsinfo[index];
        if (from < entry.nepoch && entry.nepoch <= to)
            seconds += entry.leap_value;
    }
    return seconds;
}

void leap_second_table_reset_for_tests(void) {
    lstable_local = {};
    status = 0;
}
