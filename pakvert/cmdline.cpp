// Command line: run settings, usage text and the record-length check.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kit.h"
#include "pakvert.h"
#include "state_file.h"

int debug = 0;
int warn = 1;
char outdir[PAKVERT_MAXPATH + 1] = ".";
char mapfile[PAKVERT_MAXPATH + 1] = "chan.map";
int mseed_blksize = 4096;
int num_sncl = 0;
int date_fmt = 0;
int no_gzip = 0;
int statistics = 0;
int timing_opt = 0;
double errtol = 0.00025;
UINT64 init_offset = 0;
UINT64 start_new = 0;
UINT64 discard_from = 0;
unsigned long long pakvert_max_memory = 0;
PakvertLayout pakvert_layout = PakvertLayout::Stream;
BOOL pakvert_run_failed = FALSE;

namespace {

constexpr int DefaultBlksize = 4096;

// The usage text; its first line names the build's version, which --version
// prints too.
const char *const syntax[] = {
    "%s version " PAKVERT_VERSION
    " (2013.183) -- Convert multi-channel NUV10 data into single channel mSEED",
    "%s [-h] [-o outdir] [-d] [-w] [-b blksize] [-m mapfile] [-z] [-O offset] [-s] [-T option] "
    "[-e errtol] [-S sys] [-D sys] [input_file(s)]",
    "    where:",
    "\t-h\t    Help - prints syntax message.",
    "\t-o outdir   Output directory for files. Default is the current directory.",
    "\t-d \t    Turn on debug messages",
    "\t-w \t    Turn off warning messages",
    "\t-b blksize  Specify output blksize in bytes.",
    "\t\t    Must be between 256 and 8192 inclusive, and blksize = 2^N.",
    "\t\t    Default blksize is 4096, max is 8192.",
    "\t-m mapfile  Specifies station and channel name mappings. Default is chan.map.",
    "\t-z\t    Input files not gzip'd.",
    "\t-O offset   Apply <offset> (tics) initially when clock status is bad.",
    "\t-s \t    Print statistics",
    "\t-T option   Timing option.",
    "                       0 = buffer data and compute average sample rate over ~daily file "
    "using blockette 100 (default)",
    "                       1 = new timeseries when (cumulative) error > threshold, no b100",
    "                           when error > 0.5*sint => reset seq=1, error > errtol => "
    "increment seq_no",
    "\t-e errtol   Error tolerance in secs (default=0.00025)",
    "\t-S sys      Force start of new timeseries at sys=<sys> (tics)",
    "\t-D sys      Discard packets from sys=<sys> (tics)",
    "       input_file  NUV10 data file (default is gzip'd). Can also input uncompressed data or "
    "files(s) from stdin",
    nullptr,
};

// What --help adds after the usage text: the options that -h's text, kept
// as it has always been, does not name.
const char *const moreOptions[] = {
    "    and:",
    "\t-L layout   Output tree: stream = a directory per stream, a file per timeseries "
    "(default);",
    "\t\t    sds = SeisComP Data Structure, YEAR/NET/STA/CHA.D/NET.STA.LOC.CHA.D.YEAR.DOY",
    "\t--state file  Carry each channel's timing state from this run to the next in <file>",
    "\t--help\t    Prints this text.",
    "\t--version   Prints the version.",
    nullptr,
};

// The command name for the usage text after a refused value.
const char *commandName = "pakvert";

[[noreturn]] void refuse(const char *format, char option, const char *argument) {
    std::fprintf(stderr, format, option, argument);
    pakvert_usage_exit(commandName, 1);
}

// Copies an -o or -m argument; a longer one would be cut, so it is refused.
void copyPathOption(char option, const char *argument, char *destination) {
    if (std::strlen(argument) > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: argument of -%c is longer than %d characters: %s\n", option,
                     PAKVERT_MAXPATH, argument);
        std::exit(1);
    }
    std::strcpy(destination, argument);
}

// Reads a decimal integer as strtoll does (leading blanks and a sign); an
// argument without any digits is refused. A count of tics must be whole:
// "1e3" or "2.5" would otherwise be read as their first digits, a value the
// user did not mean.
enum class Trailing { Ignored, Refused };
long long integerOption(char option, const char *argument, Trailing trailing) {
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(argument, &end, 10);
    if (end == argument)
        refuse("Error: -%c needs a decimal number, not \"%s\"\n", option, argument);
    if (errno == ERANGE)
        refuse("Error: -%c value out of range: %s\n", option, argument);
    if (trailing == Trailing::Refused && *end != '\0')
        refuse("Error: -%c needs a whole number of tics, not \"%s\"\n", option, argument);
    return value;
}

long long ticsOption(char option, const char *argument) {
    return integerOption(option, argument, Trailing::Refused);
}

// A tolerance: a finite number above zero (nan, an infinity, zero or a
// negative value would make every packet a break or none).
double toleranceOption(char option, const char *argument) {
    char *end = nullptr;
    double value = std::strtod(argument, &end);
    if (end == argument)
        refuse("Error: -%c needs a number, not \"%s\"\n", option, argument);
    if (!std::isfinite(value) || value <= 0.0)
        refuse("Error: -%c needs a finite number of seconds above 0, not \"%s\"\n", option,
               argument);
    return value;
}

// PAKVERT_MAX_MEMORY: a whole number of bytes, or of KiB, MiB, GiB or TiB
// with the suffix K, M, G or T ("512M"). Unset: half the machine's memory.
unsigned long long memoryLimit() {
    const char *given = std::getenv("PAKVERT_MAX_MEMORY");
    if (given == nullptr || *given == '\0') {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageBytes = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageBytes <= 0)
            return 0;
        return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageBytes) /
               2;
    }
    unsigned long long value = 0;
    const char *at = given;
    bool overflow = false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(*at - '0');
        overflow = overflow || value > (ULLONG_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    const bool digits = at != given;
    int shift = 0;
    if (*at != '\0') {
        const char *units = "KMGT";
        const char *unit = std::strchr(units, std::toupper(static_cast<unsigned char>(*at)));
        shift = unit != nullptr ? 10 * static_cast<int>(unit - units + 1) : 0;
        at += unit != nullptr ? 1 : 0;
    }
    overflow = overflow || value > (ULLONG_MAX >> shift);
    if (!digits || *at != '\0' || value == 0 || overflow) {
        std::fprintf(stderr,
                     "Error: PAKVERT_MAX_MEMORY=%s is not a memory size: a whole number of bytes "
                     "above 0, or of KiB, MiB, GiB or TiB with K, M, G or T after it\n",
                     given);
        std::exit(1);
    }
    return value << shift;
}

// The word getopt takes its next option from: it passes over input names
// (unless POSIXLY_CORRECT has it stop at the first one); "--" ends the
// options. Inside a group of letters ("-wd") or after an option that takes
// the next word as its argument, that is the word getopt is on, which never
// reads "--help" or "--version".
const char *nextOptionWord(int argc, char **argv) {
    const bool stopsAtFirstName = std::getenv("POSIXLY_CORRECT") != nullptr;
    for (int i = optind > 0 ? optind : 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return argv[i];
        if (stopsAtFirstName)
            break;
    }
    return nullptr;
}

// The two long options, taken where getopt would take an option; any other
// word beginning with "--" stays getopt's invalid option.
void longOption(int argc, char **argv) {
    const char *word = nextOptionWord(argc, argv);
    if (word == nullptr)
        return;
    if (std::strcmp(word, "--help") == 0) {
        print_syntax(argv[0], syntax, stderr);
        for (const char *const *line = moreOptions; *line != nullptr; ++line)
            std::fprintf(stderr, "%s\n", *line);
        std::exit(0);
    }
    if (std::strcmp(word, "--version") == 0) {
        std::printf("pakvert %s\n", PAKVERT_VERSION);
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "Error: cannot write the version: %s\n", std::strerror(errno));
            std::exit(1);
        }
        std::exit(0);
    }
}

// getopt's option letters; the last one is --state's (below).
constexpr const char *OptionLetters = "ho:dwb:m:zO:sT:e:S:D:L:\x01:";

// getopt's next option letter, after --help or --version have had their turn.
int nextOption(int argc, char **argv) {
    longOption(argc, argv);
    return getopt(argc, argv, OptionLetters);
}

// --state FILE and --state=FILE are handed to getopt as an option letter
// no one types, so that getopt keeps ordering options and input names as
// it does for every other option. The words are found where getopt would
// take an option (as nextOptionWord says); every other long word stays
// getopt's invalid option.
constexpr char StateOption = '\x01';
std::string stateWord;

bool takesArgument(char letter) {
    const char *found = std::strchr(OptionLetters, letter);
    return found != nullptr && found[1] == ':';
}

void markStateOption(int argc, char **argv) {
    const bool stopsAtFirstName = std::getenv("POSIXLY_CORRECT") != nullptr;
    bool marked = false;
    for (int k = 1; k < argc; ++k) {
        const char *word = argv[k];
        if (std::strcmp(word, "--") == 0)
            return;
        if (word[0] != '-' || word[1] == '\0') {
            if (stopsAtFirstName)
                return;
            continue;
        }
        if (std::strcmp(word, "--state") == 0 || std::strncmp(word, "--state=", 8) == 0) {
            const bool joined = word[7] == '=';
            if ((!joined && k + 1 >= argc) || (joined && word[8] == '\0') ||
                (!joined && argv[k + 1][0] == '\0')) {
                std::fprintf(stderr, "Error: --state needs a file name\n");
                pakvert_usage_exit(commandName, 1);
            }
            if (marked) {
                std::fprintf(stderr, "Error: --state can be given only once\n");
                pakvert_usage_exit(commandName, 1);
            }
            marked = true;
            stateWord = std::string("-") + StateOption + (joined ? word + 8 : "");
            argv[k] = stateWord.data();
            k += joined ? 0 : 1;
            continue;
        }
        if (word[1] == '-')
            continue;
        // A group of letters: one that takes an argument takes the rest of
        // the word, or the next word when the group ends with it.
        for (const char *letter = word + 1; *letter != '\0'; ++letter) {
            if (takesArgument(*letter)) {
                k += letter[1] == '\0' ? 1 : 0;
                break;
            }
        }
    }
}

} // namespace

void pakvert_usage_exit(const char *cmdname, int status) {
    print_syntax(cmdname, syntax, stderr);
    std::exit(status);
}

int pakvert_get_blksize(const char *str) {
    char *end = nullptr;
    // Read wide so that an oversized number cannot wrap into the accepted
    // range; every value above 8192 is refused anyway.
    long long value = std::strtoll(str, &end, 10);
    if (*end == 'K' || *end == 'k') {
        if (value > 8192)
            return 0;
        value *= 1024;
    } else if (*end != '\0') {
        return 0;
    }
    // Below 256 bytes a record has no room for data after its header and
    // blockettes: such lengths are refused like any other unusable value.
    if (value < 256 || value > 8192)
        return 0;
    int exponent = static_cast<int>(std::log2(static_cast<double>(value)));
    if (static_cast<long long>(std::pow(2.0, exponent)) != value)
        return 0;
    return static_cast<int>(value);
}

void pakvert_cmdlineargs(int argc, char **argv) {
    // Every setting starts from its default, also in a second run in one
    // process; getopt starts over.
    debug = 0;
    warn = 1;
    std::strcpy(outdir, ".");
    std::strcpy(mapfile, "chan.map");
    mseed_blksize = DefaultBlksize;
    no_gzip = 0;
    statistics = 0;
    timing_opt = 0;
    errtol = 0.00025;
    init_offset = 0;
    start_new = 0;
    discard_from = 0;
    pakvert_state_path[0] = '\0';
    pakvert_layout = PakvertLayout::Stream;
    optind = 0;
    if (argc > 0)
        commandName = argv[0];
    markStateOption(argc, argv);

    int option;
    while ((option = nextOption(argc, argv)) != -1) {
        switch (option) {
        case 'h':
            pakvert_usage_exit(argv[0], 0);
        case 'o':
            copyPathOption('o', optarg, outdir);
            break;
        case 'd':
            debug = 1;
            break;
        case 'w':
            warn = 0;
            break;
        case 'b':
            mseed_blksize = pakvert_get_blksize(optarg);
            if (mseed_blksize == 0) {
                mseed_blksize = DefaultBlksize;
                if (warn)
                    std::fprintf(stderr, "Warning: Unsupported blocksize, setting to default %d\n",
                                 DefaultBlksize);
            }
            break;
        case 'm':
            copyPathOption('m', optarg, mapfile);
            break;
        case StateOption:
            if (std::strlen(optarg) > PAKVERT_MAXPATH) {
                std::fprintf(stderr,
                             "Error: argument of --state is longer than %d characters: %s\n",
                             PAKVERT_MAXPATH, optarg);
                std::exit(1);
            }
            std::strcpy(pakvert_state_path, optarg);
            break;
        case 'z':
            no_gzip = 1;
            break;
        case 'O':
            init_offset = static_cast<UINT64>(ticsOption('O', optarg));
            std::fprintf(stderr, "init_offset=%lld(tics)\n", static_cast<long long>(init_offset));
            break;
        case 's':
            statistics = 1;
            break;
        case 'T': {
            long long value = integerOption('T', optarg, Trailing::Ignored);
            if (value < INT32_MIN || value > INT32_MAX)
                refuse("Error: -%c value out of range: %s\n", 'T', optarg);
            timing_opt = static_cast<int>(value);
            break;
        }
        case 'e':
            errtol = toleranceOption('e', optarg);
            break;
        case 'S':
            start_new = static_cast<UINT64>(ticsOption('S', optarg));
            std::fprintf(stderr, "force new timeseries at sys=%lld(tics)\n",
                         static_cast<long long>(start_new));
            break;
        case 'D':
            discard_from = static_cast<UINT64>(ticsOption('D', optarg));
            std::fprintf(stderr, "discard packets start at sys=%lld(tics)\n",
                         static_cast<long long>(discard_from));
            break;
        case 'L':
            if (std::strcmp(optarg, "sds") == 0)
                pakvert_layout = PakvertLayout::Sds;
            else if (std::strcmp(optarg, "stream") == 0)
                pakvert_layout = PakvertLayout::Stream;
            else
                refuse("Error: -%c needs the layout stream or sds, not \"%s\"\n", 'L', optarg);
            break;
        default:
            // getopt has printed its diagnostic already.
            pakvert_usage_exit(argv[0], 1);
        }
    }
    // "-" reads the standard input to its end: a second "-" would find it empty.
    int standardInputs = 0;
    for (int k = optind; k < argc; ++k)
        standardInputs += std::strcmp(argv[k], "-") == 0 ? 1 : 0;
    if (standardInputs > 1) {
        std::fprintf(stderr, "Error: the standard input (\"-\") can be named only once\n");
        pakvert_usage_exit(argv[0], 1);
    }
    pakvert_max_memory = memoryLimit();
}
