// nuv10synth: writes a synthetic NUV10 packet stream from a scenario file and/or options.
// Every option is a shorthand for one scenario directive, applied in command-line order.
#include "synth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Printed with the program name for %s: to the standard output by -h, followed by the scenario
// help, and to the standard error stream after an option getopt does not know.
constexpr const char *kUsage =
    R"(usage: %s [-h] [-o output] [-z] [-l level] [-m manifest] [-M] [-f scenario] [-e directive]
          [-c name[:type[:rate[:nsamp]]]] [-n packets] [-t seconds] [-s seed]
          [-F subformat] [-S start]
Writes a synthetic NUV10 packet stream (Merl time tags by default: subformat 7,
three channels HHZ HHN HHE, int32 samples at 100 sps, 100 per packet, 60 packets).
  -o output     stream file; "-" or none is the standard output
  -z            gzip the stream
  -l level      gzip level, 1 (fastest) to 9 (smallest); default 1; implies -z
  -m manifest   write one line per record (times, tags, events) to this file ("-": stdout)
  -M            also list every packet's samples in the manifest
  -f scenario   read scenario directives from the file ("-": standard input)
  -e directive  one scenario directive, e.g. -e 'gap chan=HHZ at=10 samples=5'
  -c channel    same as: -e 'channel NAME type=TYPE rate=RATE nsamp=NSAMP'
  -n packets    same as: -e 'length packets=N'
  -t seconds    same as: -e 'length seconds=S'
  -s seed       same as: -e 'seed N'
  -F subformat  same as: -e 'digitizer subformat=N'
  -S start      same as: -e 'digitizer start=TIME'
Exit status 0 on success, 1 on any error (message on the standard error stream).

)";

// "HHZ:int16:0.1:50" -> "channel HHZ type=int16 rate=0.1 nsamp=50"
std::string channelDirective(const std::string &settings) {
    // Splits NAME:TYPE:RATE:NSAMP at the first three colons only; any later colon stays in the
    // fourth field, so "A:B:C:D:E" gives nsamp "D:E", which the channel parser then refuses as an
    // integer.
    std::string fields[4];
    std::size_t part = 0;
    for (char c : settings) {
        if (c == ':' && part < 3) {
            ++part;
        } else {
            fields[part] += c;
        }
    }
    // The name is quoted so that one holding a blank, such as "HH Z", stays one word for the
    // tokenizer; an empty field adds no key, so that setting stays as the channel parser starts
    // it.
    std::string directive = "channel \"" + fields[0] + "\"";
    if (!fields[1].empty()) {
        directive += " type=" + fields[1];
    }
    if (!fields[2].empty()) {
        directive += " rate=" + fields[2];
    }
    if (!fields[3].empty()) {
        directive += " nsamp=" + fields[3];
    }
    return directive;
}

// Reads the whole scenario, from the standard input for "-", into text; on failure only error is
// set and text is left as it was.
bool readAll(const std::string &path, std::string &text, std::string &error) {
    std::ostringstream buffer;
    if (path == "-") {
        buffer << std::cin.rdbuf();
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = path + ": cannot open the scenario file";
            return false;
        }
        buffer << file.rdbuf();
        if (file.bad()) {
            error = path + ": read error";
            return false;
        }
    }
    text = buffer.str();
    return true;
}

} // namespace

int main(int argc, char **argv) {
    using namespace nuv10synth;
    const char *program = argc > 0 ? argv[0] : "nuv10synth";
    std::string outputPath = "-";
    std::string manifestPath;
    bool gzip = false;
    int gzipLevel = 1;
    bool withSamples = false;
    Scenario scenario;
    std::string error;
    int option;
    int directiveNumber = 0;
    auto apply = [&](const std::string &directive) {
        ++directiveNumber;
        if (!parseScenarioLine(directive, directiveNumber, scenario, error)) {
            std::fprintf(stderr, "%s: option directive \"%s\": %s\n", program, directive.c_str(),
                         error.c_str());
            return false;
        }
        return true;
    };
    // Options are handled strictly left to right, so -e, the shorthands and each -f file apply
    // their directives to the same Scenario in that order: a later seed or length replaces an
    // earlier one, while every channel directive adds another channel.
    while ((option = getopt(argc, argv, "ho:zl:m:Mf:e:c:n:t:s:F:S:")) != -1) {
        bool ok = true;
        switch (option) {
        case 'h':
            // -h ends the program at once with status 0, even when other options came before it.
            std::printf(kUsage, program);
            std::fputs(std::string(scenarioHelp()).c_str(), stdout);
            return 0;
        case 'o':
            outputPath = optarg;
            break;
        case 'z':
            gzip = true;
            break;
        // A non-numeric level makes atoi return 0, which the range check refuses, so "-l x" fails
        // just like "-l 0".
        case 'l':
            gzip = true;
            gzipLevel = std::atoi(optarg);
            if (gzipLevel < 1 || gzipLevel > 9) {
                std::fprintf(stderr, "%s: -l %s: the gzip level is 1 to 9\n", program, optarg);
                return 1;
            }
            break;
        case 'm':
            manifestPath = optarg;
            break;
        case 'M':
            withSamples = true;
            break;
        case 'f': {
            std::string text;
            // The error text already holds the scenario's own line number; parsing stops at the
            // first bad line.
            if (!readAll(optarg, text, error) || !parseScenario(text, scenario, error)) {
                std::fprintf(stderr, "%s: %s: %s\n", program, optarg, error.c_str());
                return 1;
            }
            break;
        }
        case 'e':
            ok = apply(optarg);
            break;
        case 'c':
            ok = apply(channelDirective(optarg));
            break;
        case 'n':
            ok = apply(std::string("length packets=") + optarg);
            break;
        case 't':
            ok = apply(std::string("length seconds=") + optarg);
            break;
        case 's':
            ok = apply(std::string("seed ") + optarg);
            break;
        case 'F':
            ok = apply(std::string("digitizer subformat=") + optarg);
            break;
        case 'S':
            ok = apply(std::string("digitizer start=") + optarg);
            break;
        default:
            std::fprintf(stderr, kUsage, program);
            return 1;
        }
        if (!ok) {
            return 1;
        }
    }
    // Words that are not options have no use here, so any left after option parsing end the
    // program with an error.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument \"%s\" (see -h)\n", program, argv[optind]);
        return 1;
    }
    // Both on the standard output would interleave stream bytes and manifest lines in one byte
    // stream.
    if (outputPath == "-" && manifestPath == "-") {
        std::fprintf(stderr,
                     "%s: the stream and the manifest cannot both go to the standard "
                     "output\n",
                     program);
        return 1;
    }

    // The sink is opened only after every option parsed, so a bad option never creates or
    // truncates the output file.
    std::unique_ptr<Sink> sink = openFileSink(outputPath, gzip, error, gzipLevel);
    if (!sink) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    // Closes a manifest file opened here on every return path; the standard output is never put in
    // it, so it stays open.
    std::unique_ptr<FILE, int (*)(FILE *)> manifestFile(nullptr, std::fclose);
    FILE *manifest = nullptr;
    if (manifestPath == "-") {
        manifest = stdout;
    } else if (!manifestPath.empty()) {
        manifestFile.reset(std::fopen(manifestPath.c_str(), "w"));
        if (!manifestFile) {
            std::fprintf(stderr, "%s: %s: cannot open the manifest: %s\n", program,
                         manifestPath.c_str(), std::strerror(errno));
            return 1;
        }
        manifest = manifestFile.get();
    }
    if (manifest != nullptr) {
        std::fputs(std::string(manifestHeader()).c_str(), manifest);
    }
    // Left empty when no manifest was asked for; otherwise each call writes one line for the
    // record it is given.
    RecordCallback onRecord;
    if (manifest != nullptr) {
        onRecord = [manifest, withSamples](const RecordInfo &record) {
            const std::string line = manifestLine(record, withSamples);
            std::fputs(line.c_str(), manifest);
            std::fputc('\n', manifest);
        };
    }
    // The sink is closed before the file is removed, so nothing buffered reaches it afterwards;
    // bytes already sent to the standard output cannot be taken back.
    if (!generate(scenario, *sink, onRecord, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        sink->close();
        if (outputPath != "-") {
            std::remove(outputPath.c_str()); // no half-written stream that looks complete
        }
        return 1;
    }
    // Manifest lines go through stdio buffering, so a write error may only show up at this flush
    // or in the stream's error flag.
    if (manifest != nullptr && (std::fflush(manifest) != 0 || std::ferror(manifest))) {
        std::fprintf(stderr, "%s: %s: writing the manifest failed\n", program,
                     manifestPath.c_str());
        return 1;
    }
    return 0;
}
