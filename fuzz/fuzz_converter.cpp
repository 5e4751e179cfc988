// The whole converter in-process on a hostile packet stream: the per-input
// loop (pakvert_process_file) over the bytes, with several mapped channels,
// MiniSEED output into a scratch directory, and the run set up and cleaned
// up around every input exactly as a run of the program does (pakvert_init,
// pakvert_clean_up, or pakvert_abandon_run after a failure that ends the
// run), then forgotten (pakvert_forget_run) so that nothing
// carries over to the next input.
//
// Input layout:
//   byte 0   run settings:
//              bit 0     timing option 1 (-T 1); clear: option 0
//              bit 1     debug traces (-d)
//              bit 2     warnings off (-w)
//              bit 3     statistics (-s)
//              bits 4-5  record length (-b): 4096, 512, 256, 8192
//              bit 6     a second pass: the same stream again as a second input
//   byte 1   run settings:
//              bits 0-1  error tolerance (-e): 0.00025, 0, 0.01, 1 s
//              bits 2-3  initial offset (-O): 0, 1, 1000, 100000 tics
//              bits 4-5  forced new timeseries (-S): none, 5 s, 30 s, 1 tic
//              bits 6-7  discard from (-D): none, 20 s, 60 s, 1 tic
//            (the times count from the system counter of tools/nuv10synth's
//            digitizer at start, 360000000 tics)
//   byte 2-3 big-endian split offset: 0 reads the stream as one input, n
//            as two inputs, its first n bytes and the rest (n past the end:
//            one input)
//   the rest the NUV10 packet stream
//
// Channels mapped: HHZ HHN HHE LHZ BHZ LDA EHZ, and "HH Z" (blanks in a
// packet's channel name read as underscores).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "channels.h"
#include "fuzz_support.h"
#include "kit.h"
#include "leapseconds.h"
#include "pakvert.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t HeaderBytes = 4;

constexpr char MapText[] = "# fuzz channel map\n"
                           "HHZ FZ.XX.HHZ.00\n"
                           "HHN FZ.XX.HHN.00\n"
                           "HHE FZ.XX.HHE.00\n"
                           "LHZ FZ.XX.LHZ.00\n"
                           "BHZ FZ.XX.BHZ.00\n"
                           "LDA FZ.XX.LDA.10\n"
                           "EHZ FZ.XX.EHZ.00\n"
                           "HH_Z FZ.XX.HHX.00\n";

// Two leap seconds around the times the seed streams use.
constexpr char LeapText[] = "Leap\t2015\tJun\t30\t23:59:60\t+\tS\n"
                            "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n";

constexpr int BlockSizes[] = {4096, 512, 256, 8192};
constexpr double ErrorTolerances[] = {0.00025, 0.0, 0.01, 1.0};
constexpr UINT64 InitialOffsets[] = {0, 1, 1000, 100000};
constexpr UINT64 DigitizerStart = 360000000; // tics
constexpr UINT64 StartNew[] = {0, DigitizerStart + 500000, DigitizerStart + 3000000, 1};
constexpr UINT64 DiscardFrom[] = {0, DigitizerStart + 2000000, DigitizerStart + 6000000, 1};

fs::path scratch;
fs::path outputRoot;

void writeFile(const fs::path &path, const char *text) {
    FILE *fp = std::fopen(path.c_str(), "w");
    fuzz::check(fp != nullptr && std::fputs(text, fp) >= 0 && std::fclose(fp) == 0,
                "cannot write a scratch file");
}

void removeScratch() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

void applySettings(std::uint8_t first, std::uint8_t second) {
    timing_opt = first & 0x01;
    debug = (first >> 1) & 0x01;
    warn = (first & 0x04) ? 0 : 1;
    statistics = (first >> 3) & 0x01;
    mseed_blksize = BlockSizes[(first >> 4) & 0x03];
    errtol = ErrorTolerances[second & 0x03];
    init_offset = InitialOffsets[(second >> 2) & 0x03];
    start_new = StartNew[(second >> 4) & 0x03];
    discard_from = DiscardFrom[(second >> 6) & 0x03];
}

// False when the input ended the run.
bool processInput(const std::uint8_t *data, std::size_t size) {
    fuzz::File input = fuzz::openBytes(data, size);
    pakvert_input_label = "fuzz input";
    const int result = pakvert_process_file(input.get(), "fuzz input");
    fuzz::check(result == 0 || result == PAKVERT_INPUT_INCOMPLETE ||
                    result == PAKVERT_WRITE_FAILED || result == PAKVERT_RUN_ENDS,
                "unexpected result of the per-input loop");
    pakvert_input_label = "";
    return result != PAKVERT_RUN_ENDS;
}

bool processStream(const std::uint8_t *stream, std::size_t length, std::size_t split) {
    if (split == 0 || split >= length)
        return processInput(stream, length);
    return processInput(stream, split) && processInput(stream + split, length - split);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Output files are written and removed for every input: memory-backed
    // storage keeps that cheap.
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0')
        tmpdir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(tmpdir) + "/pakvert-fuzz-XXXXXX";
    fuzz::check(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch directory");
    scratch = pattern;
    std::atexit(removeScratch);
    outputRoot = scratch / "out";
    writeFile(scratch / "chan.map", MapText);
    writeFile(scratch / "leapseconds", LeapText);
    setenv(LEAPSECONDS_ENV, (scratch / "leapseconds").c_str(), 1);
    std::snprintf(mapfile, sizeof mapfile, "%s", (scratch / "chan.map").c_str());
    std::snprintf(outdir, sizeof outdir, "%s", outputRoot.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < HeaderBytes)
        return 0;
    applySettings(data[0], data[1]);
    const std::size_t split = (std::size_t{data[2]} << 8) | data[3];
    const bool secondPass = (data[0] & 0x40) != 0;
    const std::uint8_t *stream = data + HeaderBytes;
    const std::size_t length = size - HeaderBytes;

    fuzz::check(pakvert_init(), "the fixed map file is refused");
    bool goesOn = true;
    for (int pass = 0; goesOn && pass < (secondPass ? 2 : 1); ++pass)
        goesOn = processStream(stream, length, split);
    if (goesOn)
        pakvert_clean_up();
    else
        pakvert_abandon_run();
    pakvert_forget_run();

    std::error_code ignored;
    fs::remove_all(outputRoot, ignored);
    return 0;
}
