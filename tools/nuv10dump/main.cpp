// nuv10dump: shows what a NUV10 packet file holds, one line per packet, as
// the time-tag listing or as CSV rows for plotting, with a summary of the
// channels, their gaps and repeats.
#include "dump.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <strings.h>

namespace {

using namespace nuv10dump;

// Prints the help text: to the standard output for -h, which then exits 0, and to the standard
// error stream after a bad option, which then exits 2.
void Usage(std::FILE *out) {
    std::fprintf(
        out, "usage: nuv10dump [-h] [--version] [-c channels] [-p types] [-n count] [-t | --csv] "
             "[-o] [-S] [file ...]\n"
             "Shows the records of NUV10 packet files (plain or gzip-compressed, told apart by\n"
             "their content) or of the standard input when no file or \"-\" is named.\n"
             "  -c, --channel LIST  only time-series packets of these channels (comma list)\n"
             "  -p, --type LIST     only these record types: TS, LM, CF, CA, OL (comma list)\n"
             "  -n, --count N       stop after N packets shown\n"
             "  -t, --ttag          the time-tag listing of the time-series packets, per channel\n"
             "      --csv           one CSV row per time-series packet (timing columns); the\n"
             "                      summary then goes to the standard error stream\n"
             "  -o, --offsets       start every packet line with the record's byte offset\n"
             "  -S, --no-summary    no summary at the end\n"
             "  -h, --help          this text\n"
             "      --version       the program's name and version\n"
             "Errors name the input, the byte offset of the record and the reason. Exit status\n"
             "0 when everything was read, 1 when anything could not be read or decoded, 2 for a\n"
             "usage error.\n");
}

// Splits a comma list, skipping empty items.
std::vector<std::string> Items(std::string_view list) {
    std::vector<std::string> items;
    // Each pass takes the text before the next comma. When no comma is left, find gives npos,
    // substr takes the rest and the list becomes empty. For example "TS,,LM," yields "TS" and
    // "LM".
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (!item.empty()) {
            items.emplace_back(item);
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return items;
}

// Matches each item against the names without regard to case and ORs its bit into types. types is
// never cleared here, so repeated -p options add up. A list of only commas yields no items,
// succeeds and leaves types at 0, which means every type.
bool ParseTypes(std::string_view list, unsigned &types) {
    struct Named {
        const char *name;
        int type;
    };
    static constexpr Named names[] = {{"TS", NUV10_TYPE_TS},
                                      {"LM", NUV10_TYPE_LM},
                                      {"CF", NUV10_TYPE_CF},
                                      {"CA", NUV10_TYPE_CA},
                                      {"OL", NUV10_TYPE_OSKLOG}};
    for (const std::string &item : Items(list)) {
        bool known = false;
        for (const Named &entry : names) {
            if (strcasecmp(item.c_str(), entry.name) == 0) {
                types |= static_cast<unsigned>(entry.type);
                known = true;
            }
        }
        // The first unknown item stops parsing, and main then exits 2.
        if (!known) {
            std::fprintf(stderr, "nuv10dump: unknown record type \"%s\" (TS, LM, CF, CA, OL)\n",
                         item.c_str());
            return false;
        }
    }
    return true;
}

bool ParseCount(const char *text, std::uint64_t &count) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull sets errno on overflow and would negate a leading minus, so "-5" is refused by the
    // first-character test. end must reach the terminator, so "10x" is refused. 0 is refused
    // because a limit of 0 means no limit.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0) {
        std::fprintf(stderr, "nuv10dump: -n wants a positive count, not \"%s\"\n", text);
        return false;
    }
    count = value;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Long-only options get values from 1000 up, so they cannot collide with any short option
    // character.
    enum { CsvOption = 1000, VersionOption };
    static const option longOptions[] = {
        {"channel", required_argument, nullptr, 'c'},     {"type", required_argument, nullptr, 'p'},
        {"count", required_argument, nullptr, 'n'},       {"ttag", no_argument, nullptr, 't'},
        {"csv", no_argument, nullptr, CsvOption},         {"offsets", no_argument, nullptr, 'o'},
        {"no-summary", no_argument, nullptr, 'S'},        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VersionOption}, {nullptr, 0, nullptr, 0},
    };
    Options options;
    int choice;
    // getopt_long returns '?' for an unknown option or a missing argument; the default case turns
    // that into a usage error.
    while ((choice = getopt_long(argc, argv, "c:p:n:toSh", longOptions, nullptr)) != -1) {
        switch (choice) {
        case 'c':
            // Names from repeated -c options collect in one set, so a name given twice counts
            // once.
            for (const std::string &name : Items(optarg)) {
                options.channels.insert(name);
            }
            break;
        case 'p':
            if (!ParseTypes(optarg, options.types)) {
                return 2;
            }
            break;
        case 'n':
            if (!ParseCount(optarg, options.limit)) {
                return 2;
            }
            break;
        // -t and --csv set the same field, so whichever comes last wins.
        case 't':
            options.mode = Mode::TimeTags;
            break;
        case CsvOption:
            options.mode = Mode::Csv;
            break;
        case 'o':
            options.offsets = true;
            break;
        case 'S':
            options.summary = false;
            break;
        case 'h':
            Usage(stdout);
            return 0;
        case VersionOption:
            std::printf("nuv10dump %s\n", PAKVERT_VERSION);
            // Exits 1 when the version line cannot be written.
            return std::fflush(stdout) == 0 ? 0 : 1;
        default:
            Usage(stderr);
            return 2;
        }
    }

    // Whatever getopt_long left after the options is an input path; with none, the standard input
    // is read.
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty()) {
        paths.emplace_back("-");
    }
    Dumper dumper(options);
    bool ok = true;
    for (const std::string &path : paths) {
        // Checked before each open, so once the packet limit is reached, later files are not even
        // opened.
        if (dumper.done()) {
            break;
        }
        std::string error;
        std::unique_ptr<PacketInput> input = PacketInput::open(path, error);
        // A file that cannot be opened is reported and skipped. The rest are still read, and the
        // exit status becomes 1.
        if (!input) {
            std::fprintf(stderr, "nuv10dump: %s: %s\n", path.c_str(), error.c_str());
            ok = false;
            continue;
        }
        // dump comes before && so that every input is read even after an earlier one failed.
        ok = dumper.dump(*input) && ok;
    }
    if (options.summary) {
        // CSV rows stay a clean table on the standard output.
        std::fflush(stdout);
        dumper.printSummary(options.mode == Mode::Csv ? stderr : stdout);
    }
    // The final flush and the stream's error flag catch output that could not be written; this
    // turns the exit status to 1 even when every input was read.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nuv10dump: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
