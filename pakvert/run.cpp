// The run: initialisation, the walk over the inputs in command-line order,
// and how the run ends. Each input is read through (the per-file loop's read
// half), the next named input is begun inflating, and then the input's
// samples are written (the write half): the run alone orders these, and the
// run's scope owns every inflation and so its thread.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <search.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "channels.h"
#include "followed_input.h"
#include "kit.h"
#include "pakvert.h"
#include "progress.h"
#include "state_file.h"
#include "temp_input.h"

namespace {

// The standard input in messages that name the input.
constexpr char StandardInputLabel[] = "the standard input";

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openInput(const char *path) {
    File input(std::fopen(path, "rb"));
    if (input)
        pakvert_buffer_input(input.get());
    return input;
}

// "-" among the input names is the standard input.
bool namesStandardInput(const char *argument) { return std::strcmp(argument, "-") == 0; }

enum class GzipName { Ok, Skipped, TooLong };

// The name a named input is read under: "X.gz" for "X" and for "X.gz"; a
// name with ".gz" elsewhere is not taken for gzip input.
GzipName gzipNameOf(const char *argument, char (&name)[PAKVERT_MAXPATH + 1]) {
    const size_t length = std::strlen(argument);
    const char *gz = std::strstr(argument, ".gz");
    const bool endsInGz = length >= 3 && std::strcmp(argument + length - 3, ".gz") == 0;
    if (gz != nullptr && !endsInGz)
        return GzipName::Skipped;
    if (length + (gz == nullptr ? 3 : 0) > PAKVERT_MAXPATH)
        return GzipName::TooLong;
    std::snprintf(name, sizeof name, "%s%s", argument, gz == nullptr ? ".gz" : "");
    return GzipName::Ok;
}

// What became of one named input.
enum class InputRead { Complete, Failed, RunEnds };

InputRead inputRead(int result) {
    return result == 0                  ? InputRead::Complete
           : result == PAKVERT_RUN_ENDS ? InputRead::RunEnds
                                        : InputRead::Failed;
}

// The inputs in command-line order, the one being converted, and the next
// one inflated ahead. An object of the run's scope: when it goes, however
// the run ends, the inflation ahead has been joined.
class InputWalk {
  public:
    // The named inputs are arguments[optind] to arguments[count - 1]; none
    // for the standard input alone.
    InputWalk(char **arguments, int count) : arguments_(arguments), count_(count) {}

    // Converts the input at `place`.
    InputRead convertNamed(int place);
    // Converts the standard input as plain packets; `name` is the input's
    // name in the statistics.
    int convertStandardInput(const char *name);
    // The run ends: no input is current and none is inflated ahead.
    void end() {
        current_ = -1;
        ahead_.drop();
    }

  private:
    int convert(FILE *input, const char *fileName, const char *label);
    void inflateNext();
    InputRead convertGzip(const char *name, bool standardInput);

    char **arguments_;
    int count_;
    int current_ = -1;
    InflationAhead ahead_;
};

// One input through the per-file loop: its packets are read, then the next
// input is begun inflating while this one's samples are written.
int InputWalk::convert(FILE *input, const char *fileName, const char *label) {
    pakvert_input_label = label;
    int result = pakvert_read_input(input);
    if (result != PAKVERT_WRITE_FAILED && result != PAKVERT_RUN_ENDS) {
        inflateNext();
        result = pakvert_write_input(fileName, result);
    }
    pakvert_input_label = "";
    return result;
}

// The next input, when it is a regular gzip file, is inflated while the
// samples of the current one are packed and written.
void InputWalk::inflateNext() {
    const int next = current_ + 1;
    if (no_gzip || current_ < 0 || next >= count_)
        return;
    char name[PAKVERT_MAXPATH + 1];
    struct stat given;
    if (namesStandardInput(arguments_[next]) ||
        gzipNameOf(arguments_[next], name) != GzipName::Ok || stat(name, &given) != 0 ||
        !S_ISREG(given.st_mode))
        return;
    ahead_.begin(next, name);
}

int InputWalk::convertStandardInput(const char *name) {
    pakvert_buffer_input(stdin);
    return convert(stdin, name, StandardInputLabel);
}

InputRead InputWalk::convertNamed(int place) {
    current_ = place;
    const char *argument = arguments_[place];
    char name[PAKVERT_MAXPATH + 1];
    if (warn)
        std::fprintf(stderr, "Processing file %s ...\n", argument);

    const bool standardInput = namesStandardInput(argument);
    if (standardInput && no_gzip)
        return inputRead(convertStandardInput(argument));

    size_t length = std::strlen(argument);
    if (no_gzip) {
        if (length > PAKVERT_MAXPATH) {
            std::fprintf(stderr, "Error: input name longer than %d characters: %s\n",
                         PAKVERT_MAXPATH, argument);
            return InputRead::Failed;
        }
        std::strcpy(name, argument);
        File input = openInput(name);
        if (!input) {
            if (warn)
                std::fprintf(stderr, "Warning: Cannot open file %s, ignoring\n", name);
            return InputRead::Failed;
        }
        return inputRead(convert(input.get(), name, name));
    }

    switch (standardInput ? GzipName::Ok : gzipNameOf(argument, name)) {
    case GzipName::Ok:
        break;
    case GzipName::Skipped:
        if (warn) {
            std::fprintf(stderr, "Warning: Skipping file %s\n", argument);
            std::fprintf(stderr,
                         "Warning: a name with \".gz\" inside but not at its end is taken for "
                         "no gzip input; read a plain packet file under that name with -z\n");
        }
        return InputRead::Complete;
    case GzipName::TooLong:
        std::fprintf(stderr, "Error: input name longer than %d characters: %s%s\n", PAKVERT_MAXPATH,
                     argument, std::strstr(argument, ".gz") == nullptr ? ".gz" : "");
        return InputRead::Failed;
    }
    if (standardInput)
        std::strcpy(name, argument);
    return convertGzip(name, standardInput);
}

// A gzip input, inflated into the temporary file while it is converted.
InputRead InputWalk::convertGzip(const char *name, bool standardInput) {
    const TempInputRemoved removeWhenDone;
    const char *tempInputPath = pakvert_temp_input_path();
    int result = 0;
    Decompression decompressed;
    {
        FollowedGzipInput input;
        decompressed = input.open(name, standardInput, ahead_.takeOver(current_));
        if (decompressed == Decompression::Complete) {
            const std::string label = std::string(standardInput ? StandardInputLabel : name) +
                                      " (decompressed into " + tempInputPath + ")";
            result = convert(input.stream(), tempInputPath, label.c_str());
            decompressed = input.close(result != PAKVERT_RUN_ENDS);
        }
    }
    if (decompressed == Decompression::RunEnds)
        return InputRead::RunEnds;
    if (decompressed == Decompression::NotOpened && !standardInput) {
        // "X.gz" is missing but a plain file "X" is there: reading it with -z
        // is the likely meaning.
        const int missing = errno;
        std::string plain(name, std::strlen(name) - 3);
        struct stat given;
        if (missing == ENOENT && stat(plain.c_str(), &given) == 0 && S_ISREG(given.st_mode))
            std::fprintf(stderr, "Error: %s exists: plain packet files are read with -z\n",
                         plain.c_str());
        return InputRead::Failed;
    }
    return result == 0 && decompressed == Decompression::Complete ? InputRead::Complete
                                                                  : InputRead::Failed;
}

// An output file name that does not fit the path buffer is refused before
// any input is read, rather than when the first write of that stream fails.
bool checkOutputPaths() {
    for (int i = 0; i < num_sncl; ++i) {
        if (pakvert_longest_output_path(i) > PAKVERT_MAXPATH) {
            std::fprintf(stderr,
                         "Error: output files of %s under %s would have paths longer than %d "
                         "characters\n",
                         h[i].sncl, outdir, PAKVERT_MAXPATH);
            return false;
        }
    }
    return true;
}

// A test and diagnostic switch: with PAKVERT_REPORT_RESOURCES=1 a run over
// named inputs ends by saying how many descriptors it still holds and its
// peak resident memory, so that a run over many inputs can be held against
// one over a few. The peak is the process's own since it began this
// program; the one that wait4 reports includes what the parent held when
// it forked.
void reportResources() {
    const char *wanted = std::getenv("PAKVERT_REPORT_RESOURCES");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0)
        return;
    int descriptors = -1;
    if (DIR *fds = opendir("/proc/self/fd")) {
        descriptors = 0;
        while (const dirent *entry = readdir(fds)) {
            if (entry->d_name[0] != '.')
                ++descriptors;
        }
        closedir(fds);
        --descriptors; // the directory's own
    }
    long peakKilobytes = -1;
    if (File status{std::fopen("/proc/self/status", "r")}) {
        char line[256];
        while (std::fgets(line, sizeof line, status.get()) != nullptr) {
            if (std::sscanf(line, "VmHWM: %ld kB", &peakKilobytes) == 1)
                break;
        }
    }
    std::fprintf(stderr, "Resources: descriptors=%d peak_resident_kb=%ld\n", descriptors,
                 peakKilobytes);
}

} // namespace

BOOL pakvert_init(void) {
    if (hcreate(PAKVERT_HASH_SIZE) == 0) {
        std::fprintf(stderr, "pakvert_init: Error: Unable to create hash table\n");
        return FALSE;
    }
    if (!pakvert_read_mapfile() || !checkOutputPaths() || !pakvert_check_output_dirs() ||
        !pakvert_state_open())
        return FALSE;
    init_qlib2(1);
    return TRUE;
}

namespace {

// The progress line is taken down however the run ends.
struct ProgressShown {
    explicit ProgressShown(int inputs) { pakvert_progress_begin(inputs); }
    ~ProgressShown() { pakvert_progress_end(); }
    ProgressShown(const ProgressShown &) = delete;
    ProgressShown &operator=(const ProgressShown &) = delete;
};

// A failure has ended the run (reported): no more input is read, nothing
// more is said, and the run lets go of what it holds.
PakvertOutcome endRun(InputWalk &walk) {
    walk.end();
    pakvert_abandon_run();
    return PakvertOutcome::Ended;
}

PakvertOutcome convertStandardInput() {
    const ProgressShown progress(1);
    InputWalk walk(nullptr, 0);
    pakvert_progress_input(StandardInputLabel);
    const int result = walk.convertStandardInput("");
    if (result == PAKVERT_RUN_ENDS)
        return endRun(walk);
    pakvert_report_unused_channels();
    pakvert_clean_up();
    if (result == PAKVERT_WRITE_FAILED)
        return PakvertOutcome::StandardInputWriteFailed;
    return result == 0 && !pakvert_run_failed ? PakvertOutcome::Converted : PakvertOutcome::Failed;
}

PakvertOutcome convertNamedInputs(int argc, char **argv) {
    PakvertOutcome outcome = PakvertOutcome::Converted;
    {
        const ProgressShown progress(argc - optind);
        InputWalk walk(argv, argc);
        pakvert_remove_temp_input_on_signals();
        for (int i = optind; i < argc; ++i) {
            pakvert_progress_input(argv[i]);
            const InputRead read = walk.convertNamed(i);
            if (read == InputRead::RunEnds)
                return endRun(walk);
            if (read == InputRead::Failed)
                outcome = PakvertOutcome::Failed;
        }
        walk.end();
        pakvert_report_unused_channels();
        pakvert_clean_up();
    }
    if (pakvert_run_failed)
        outcome = PakvertOutcome::Failed;
    reportResources();
    return outcome;
}

PakvertOutcome runConverter(int argc, char **argv) {
    // Past a file-size limit a write then fails with EFBIG, which the write
    // error paths report, instead of the signal ending the run unannounced
    // with a partial output and the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    pakvert_cmdlineargs(argc, argv);
    const bool fromStandardInput = optind >= argc;
    // Packets are never typed at a terminal: someone who runs the program
    // without inputs at one wants to know how to use it, not a silent wait.
    if ((fromStandardInput || std::any_of(argv + optind, argv + argc, namesStandardInput)) &&
        isatty(STDIN_FILENO))
        pakvert_usage_exit(argv[0], 1);
    if (!fromStandardInput && !pakvert_name_temp_input())
        return PakvertOutcome::Ended;
    if (!pakvert_init()) {
        pakvert_abandon_run();
        return PakvertOutcome::Ended;
    }
    if (fromStandardInput)
        return convertStandardInput();
    pakvert_remove_stale_temp_inputs();
    return convertNamedInputs(argc, argv);
}

// The exit status of each way a run ends. A write failure in the middle of
// the standard input ends it with the loop's own result, -2, as the system
// reports it.
int exitStatus(PakvertOutcome outcome) {
    switch (outcome) {
    case PakvertOutcome::Converted:
        return 0;
    case PakvertOutcome::Failed:
    case PakvertOutcome::Ended:
        return 1;
    case PakvertOutcome::StandardInputWriteFailed:
        return 254;
    }
    return 1;
}

} // namespace

int pakvert_main(int argc, char **argv) {
    int status = exitStatus(runConverter(argc, argv));
    // The state moves on only with a run whose outputs are all written.
    if (status == 0 && !pakvert_state_save())
        status = 1;
    pakvert_state_close();
    pakvert_forget_run();
    return status;
}
