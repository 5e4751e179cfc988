// The run: initialisation, the walk over the inputs (gzip inputs through a
// temporary file), the per-file packet loop and the end-of-run clean-up.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <search.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "kit.h"
#include "pakvert.h"

namespace {

// Large stdio buffers on inputs: packets are read a header and a body at a
// time, so the buffer decides how often the kernel is asked.
constexpr size_t INPUT_BUFFER_BYTES = 1 << 20;
constexpr unsigned GZIP_BUFFER_BYTES = 1 << 18;
constexpr size_t DECOMPRESS_CHUNK_BYTES = 1 << 20;

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct GzCloser {
    void operator()(gzFile_s *gz) const { gzclose(gz); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// The temporary file of a gzip input. Its name is the one traces and
// statistics show; it is created exclusively, for the owner only, and
// removed when the input is done, also when the run ends on a fatal error.
char tempInputPath[64];
bool tempInputExists = false;

void removeTempInput() {
    if (tempInputExists) {
        unlink(tempInputPath);
        tempInputExists = false;
    }
}

struct TempInputGuard {
    ~TempInputGuard() { removeTempInput(); }
};

// Creates the temporary file and returns a descriptor open for writing, or -1
// with errno set. A file of that name left behind by an earlier run of ours
// is replaced; one that belongs to somebody else is not touched.
int createTempInput() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(tempInputPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tempInputExists = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        struct stat existing;
        if (lstat(tempInputPath, &existing) != 0 || existing.st_uid != geteuid() ||
            unlink(tempInputPath) != 0) {
            errno = EEXIST;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const unsigned char *data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

enum class Decompression { Complete, Damaged, NotOpened };

// Decompresses the gzip file `name` into the temporary file. A damaged or
// truncated input leaves what could be decompressed in the temporary file.
Decompression decompressToTemp(const char *name) {
    GzFile gz(gzopen(name, "rb"));
    if (!gz) {
        std::fprintf(stderr, "Error: cannot open gzip input %s: %s\n", name,
                     errno ? std::strerror(errno) : "out of memory");
        return Decompression::NotOpened;
    }
    gzbuffer(gz.get(), GZIP_BUFFER_BYTES);

    int fd = createTempInput();
    if (fd < 0) {
        std::string what = std::string("Error: cannot create temporary file ") + tempInputPath;
        std::perror(what.c_str());
        std::exit(1);
    }
    std::vector<unsigned char> chunk(DECOMPRESS_CHUNK_BYTES);
    Decompression outcome = Decompression::Complete;
    for (;;) {
        int count = gzread(gz.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
        if (count > 0 && !writeAll(fd, chunk.data(), static_cast<size_t>(count))) {
            std::fprintf(stderr, "Error: writing temporary file %s: %s\n", tempInputPath,
                         std::strerror(errno));
            outcome = Decompression::Damaged;
            break;
        }
        if (count < 0) {
            int zlibError = Z_OK;
            const char *reason = gzerror(gz.get(), &zlibError);
            if (zlibError == Z_ERRNO)
                reason = std::strerror(errno);
            std::fprintf(stderr, "Error: gzip input %s is damaged or incomplete: %s\n", name,
                         reason);
            outcome = Decompression::Damaged;
            break;
        }
        if (count < static_cast<int>(chunk.size()))
            break;
    }
    if (close(fd) != 0 && outcome == Decompression::Complete) {
        std::fprintf(stderr, "Error: writing temporary file %s: %s\n", tempInputPath,
                     std::strerror(errno));
        outcome = Decompression::Damaged;
    }
    return outcome;
}

File openInput(const char *path) {
    File input(std::fopen(path, "rb"));
    if (input)
        std::setvbuf(input.get(), nullptr, _IOFBF, INPUT_BUFFER_BYTES);
    return input;
}

// Processes one named input; returns TRUE when it was read completely.
bool processNamedInput(const char *argument) {
    char name[PAKVERT_MAXPATH + 1];
    if (warn)
        std::fprintf(stderr, "Processing file %s ...\n", argument);

    size_t length = std::strlen(argument);
    if (no_gzip) {
        if (length > PAKVERT_MAXPATH) {
            std::fprintf(stderr, "Error: input name longer than %d characters: %s\n",
                         PAKVERT_MAXPATH, argument);
            return false;
        }
        std::strcpy(name, argument);
        File input = openInput(name);
        if (!input) {
            if (warn)
                std::fprintf(stderr, "Warning: Cannot open file %s, ignoring\n", name);
            return false;
        }
        return pakvert_process_file(input.get(), name) == 0;
    }

    const char *gz = std::strstr(argument, ".gz");
    bool endsInGz = length >= 3 && std::strcmp(argument + length - 3, ".gz") == 0;
    if (gz != nullptr && !endsInGz) {
        if (warn)
            std::fprintf(stderr, "Warning: Skipping file %s\n", argument);
        return true;
    }
    size_t nameLength = length + (gz == nullptr ? 3 : 0);
    if (nameLength > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: input name longer than %d characters: %s%s\n",
                     PAKVERT_MAXPATH, argument, gz == nullptr ? ".gz" : "");
        return false;
    }
    std::snprintf(name, sizeof name, "%s%s", argument, gz == nullptr ? ".gz" : "");

    TempInputGuard removeWhenDone;
    Decompression decompressed = decompressToTemp(name);
    if (decompressed == Decompression::NotOpened)
        return false;
    File input = openInput(tempInputPath);
    if (!input) {
        if (warn)
            std::fprintf(stderr, "Warning: cannot open file %s, ignoring\n", tempInputPath);
        return false;
    }
    int result = pakvert_process_file(input.get(), tempInputPath);
    return result == 0 && decompressed == Decompression::Complete;
}

} // namespace

void pakvert_init(void) {
    if (hcreate(78) == 0) {
        std::fprintf(stderr, "pakvert_init: Error: Unable to create hash table\n");
        std::exit(1);
    }
    init_qlib2(1);
}

void pakvert_remove_blanks(char *string) {
    for (; *string != '\0'; ++string) {
        if (*string == ' ')
            *string = '_';
    }
}

int pakvert_pkt_read(FILE *fp, NUV10_TS *ts) {
    // One record buffer for the whole run.
    static UINT8 buffer[PAKVERT_PKTBUF];
    for (;;) {
        int type = 0;
        int status = nuv10ReadRecord(fp, buffer, PAKVERT_PKTBUF, &type, FALSE);
        if (status == NUV10_EOF)
            return PAKVERT_READ_END;
        if (status < 0) {
            std::fprintf(stderr, "Error: pakvert_read_pk: nuv10ReadRecord error ");
            std::fprintf(stderr, "%d at record ", status);
            std::fprintf(stderr, "%s\n", nuv10ErrorString(status));
            return PAKVERT_READ_ERROR;
        }
        if (type != NUV10_TYPE_TS) {
            if (warn)
                std::fprintf(stderr, "Warning: NUV10 input packet of type %d ignored\n", type);
            continue;
        }
        if (!nuv10UnpackTS(buffer, ts)) {
            if (warn)
                std::fprintf(stderr, "Warning: Can't decode NUV10 input packet\n");
            return PAKVERT_READ_BADTS;
        }
        pakvert_remove_blanks(ts->hdr.sname);
        pakvert_remove_blanks(ts->hdr.cname);
        return PAKVERT_READ_TS;
    }
}

int pakvert_process_file(FILE *input, const char *file_name) {
    // One decoded packet record for the whole input, overwritten by each packet.
    static NUV10_TS ts;
    bool complete = true;
    long tsPackets = 0;
    for (;;) {
        int read = pakvert_pkt_read(input, &ts);
        if (read == PAKVERT_READ_END)
            break;
        if (read == PAKVERT_READ_ERROR) {
            complete = false;
            break;
        }
        if (read == PAKVERT_READ_BADTS) {
            complete = false;
            continue;
        }
        ++tsPackets;
    }
    pakvert_write(file_name);
    if (debug || statistics)
        std::fprintf(stderr, "File Stats: file=%s time-series packets=%ld\n", file_name,
                     tsPackets);
    return complete ? 0 : PAKVERT_INPUT_INCOMPLETE;
}

void pakvert_write(const char *file_name) {
    if (debug)
        std::fprintf(stderr, "Debug: pakvert_write: Writing remaining buffered data for file %s ...\n",
                     file_name);
}

void pakvert_clean_up(void) {
    if (debug)
        std::fprintf(stderr, "Debug: pakvert_clean_up: Cleaning up ...\n");
    hdestroy();
}

int pakvert_main(int argc, char **argv) {
    pakvert_cmdlineargs(argc, argv);
    pakvert_init();

    if (optind >= argc) {
        std::setvbuf(stdin, nullptr, _IOFBF, INPUT_BUFFER_BYTES);
        int result = pakvert_process_file(stdin, "");
        pakvert_clean_up();
        return result;
    }

    std::snprintf(tempInputPath, sizeof tempInputPath, "/tmp/pakvert%d",
                  static_cast<int>(getpid()));
    std::atexit(removeTempInput);
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        if (!processNamedInput(argv[i]))
            status = 1;
    }
    pakvert_clean_up();
    return status;
}
