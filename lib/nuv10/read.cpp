// Framing of NUV10 records out of a stdio or gzip stream into a caller buffer.
//
// Every record is at least a 50-byte common header long (a station-processor
// log record is 1024 bytes), so the preamble and the header, or in header-only
// mode the whole 64-byte header, are read in one call, and the rest of the
// record in a second one. The results are those of reading the preamble,
// header and body one after another: input that ends inside the first four
// bytes is the end of the input, anything shorter later is an I/O error.
#include "nuv10.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Bytes of the time-series fields that follow the common header.
constexpr int TsFieldsLength = NUV10_TSHDR_LEN - NUV10_CMNHDR_LEN;

// Reads up to count bytes and returns how many arrived (0 on an error).
int ReadBytes(FPGZ_HANDLE *handle, UINT8 *dest, int count) {
    if (count <= 0) {
        return 0;
    }
    if (handle->fp != nullptr) {
        return static_cast<int>(std::fread(dest, 1, static_cast<std::size_t>(count), handle->fp));
    }
    const int got = gzread(handle->gz, dest, static_cast<unsigned>(count));
    return got < 0 ? 0 : got;
}

bool AtEnd(FPGZ_HANDLE *handle) {
    return handle->fp != nullptr ? std::feof(handle->fp) != 0 : gzeof(handle->gz) != 0;
}

// A log record has no common header; only its fixed length frames it.
// `have` bytes of it are already in buffer, `wanted` of them were asked for.
int ReadOskLogRec(FPGZ_HANDLE *handle, UINT8 *buffer, int buflen, int have, int wanted) {
    if (buflen < NUV10_OSKLOG_LEN) {
        errno = EINVAL;
        return NUV10_EINVAL;
    }
    if (have < wanted) {
        return NUV10_IOERR;
    }
    const int rest = NUV10_OSKLOG_LEN - have;
    if (ReadBytes(handle, buffer + have, rest) != rest) {
        return NUV10_IOERR;
    }
    return NUV10_OSKLOG_LEN;
}

int ReadRecord(FPGZ_HANDLE *handle, UINT8 *buffer, int buflen, int *pType, BOOL TSheaders) {
    if (buffer == nullptr || pType == nullptr) {
        errno = EINVAL;
        return NUV10_EINVAL;
    }
    if (buflen < NUV10_PREAMBLE_LEN) {
        errno = EMSGSIZE;
        return NUV10_EMSGSIZE;
    }

    const int headerLength = TSheaders ? NUV10_TSHDR_LEN : NUV10_CMNHDR_LEN;
    const int wanted = std::min(buflen, headerLength);
    const int have = ReadBytes(handle, buffer, wanted);
    if (have < NUV10_PREAMBLE_LEN) {
        return AtEnd(handle) ? NUV10_EOF : NUV10_IOERR;
    }

    *pType = nuv10Type(buffer);
    if (*pType == NUV10_TYPE_UNKNOWN) {
        return NUV10_DATAERR;
    }
    if (*pType == NUV10_TYPE_OSKLOG) {
        return ReadOskLogRec(handle, buffer, buflen, have, wanted);
    }
    if (buffer[3] > NUV10_MAX_SUBFORMAT) {
        return NUV10_DATAERR;
    }
    if (buflen < NUV10_CMNHDR_LEN) {
        errno = EMSGSIZE;
        return NUV10_EMSGSIZE;
    }
    if (have < NUV10_CMNHDR_LEN) {
        return NUV10_IOERR;
    }

    NUV10_CMNHDR cmn;
    if (nuv10UnpackCmnHdr(buffer, &cmn) == 0) {
        return NUV10_DATAERR;
    }
    const int length = NUV10_CMNHDR_LEN + cmn.nbytes;

    if (!TSheaders) {
        if (length > buflen) {
            errno = EMSGSIZE;
            return NUV10_EMSGSIZE;
        }
        if (ReadBytes(handle, buffer + NUV10_CMNHDR_LEN, cmn.nbytes) != cmn.nbytes) {
            return NUV10_IOERR;
        }
        return length;
    }

    // Header-only input keeps the first 64 bytes of every packet; the
    // samples are given back as zeros so that the record decodes as a whole.
    if (buflen < NUV10_TSHDR_LEN || length > buflen) {
        errno = EMSGSIZE;
        return NUV10_EMSGSIZE;
    }
    if (have < NUV10_TSHDR_LEN) {
        return NUV10_IOERR;
    }
    if (cmn.nbytes > TsFieldsLength) {
        std::memset(buffer + NUV10_TSHDR_LEN, 0,
                    static_cast<std::size_t>(length - NUV10_TSHDR_LEN));
    }
    return length;
}

} // namespace

extern "C" {

int nuv10ReadRecord(FILE *fp, UINT8 *buffer, int buflen, int *pType, BOOL TSheaders) {
    if (fp == nullptr) {
        errno = EINVAL;
        return NUV10_EINVAL;
    }
    FPGZ_HANDLE handle = {fp, nullptr};
    return ReadRecord(&handle, buffer, buflen, pType, TSheaders);
}

int nuv10ReadGz(gzFile gz, UINT8 *buffer, int buflen, int *pType, BOOL TSheaders) {
    if (gz == nullptr) {
        errno = EINVAL;
        return NUV10_EINVAL;
    }
    FPGZ_HANDLE handle = {nullptr, gz};
    return ReadRecord(&handle, buffer, buflen, pType, TSheaders);
}

} // extern "C"
