// mslist: lists MiniSEED files with libmseed's reader, so the converter's
// output can be looked at without other software. For each file it prints
// the continuous traces (with gaps), and with -r every record's header.
#include <cstdio>
#include <cstring>
#include <libmseed.h>
#include <unistd.h>

namespace {

void usage(const char *command) {
    std::fprintf(stderr,
                 "usage: %s [-r] [-d] file...\n"
                 "  -r  print every record's fixed header and blockettes\n"
                 "  -d  print every record in detail\n",
                 command);
}

// Returns FALSE when the file could not be read completely.
bool listFile(const char *path, int recordDetail) {
    MSFileParam *fileParam = nullptr;
    MSRecord *record = nullptr;
    MSTraceGroup *traces = mst_initgroup(nullptr);
    long records = 0;
    int status;
    while ((status = ms_readmsr_r(&fileParam, &record, path, 0, nullptr, nullptr, 1, 1, 0)) ==
           MS_NOERROR) {
        ++records;
        if (recordDetail >= 0)
            msr_print(record, recordDetail);
        mst_addmsrtogroup(traces, record, 1, -1.0, -1.0);
    }
    bool complete = status == MS_ENDOFFILE;
    if (!complete)
        std::fprintf(stderr, "mslist: %s: %s\n", path, ms_errorstr(status));
    std::printf("%s: %ld records\n", path, records);
    mst_printtracelist(traces, 1, 1, 1);
    ms_readmsr_r(&fileParam, &record, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    mst_freegroup(&traces);
    return complete;
}

} // namespace

int main(int argc, char **argv) {
    int recordDetail = -1;
    int option;
    while ((option = getopt(argc, argv, "rdh")) != -1) {
        switch (option) {
        case 'r':
            recordDetail = 1;
            break;
        case 'd':
            recordDetail = 2;
            break;
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    if (optind >= argc) {
        usage(argv[0]);
        return 1;
    }
    int exitStatus = 0;
    for (int i = optind; i < argc; ++i) {
        if (!listFile(argv[i], recordDetail))
            exitStatus = 1;
    }
    return exitStatus;
}
