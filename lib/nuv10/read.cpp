// Framing of NUV10 records out of a stdio or gzip stream into a caller buffer.
//
// A record is read in the pieces its framing needs: the preamble, the rest
// of the common header, then the body (or, in header-only mode, the rest of
// the 64-byte header). Each refusal happens before the next piece is read,
// so a caller knows where a failed call left the stream: input that ends
// inside the first four bytes is the end of the input, anything shorter
// later is an I/O error.
#include "nuv10.h"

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

bool ReadExactly(FPGZ_HANDLE *handle, UINT8 *dest, int count) {
    return ReadBytes(handle, dest, count) == count;
}

bool AtEnd(FPGZ_HANDLE *handle) {
    return handle->fp != nullptr ? std::feof(handle->fp) != 0 : gzeof(handle->gz) != 0;
}

// A log record has no common header; only its fixed length frames it. Its
// preamble is already in buffer.
int ReadOskLogRec(FPGZ_HANDLE *handle, UINT8 *buffer, int buflen) {
    if (buflen < NUV10_OSKLOG_LEN) {
        errno = EINVAL;
        return NUV10_EINVAL;
    }
    if (!ReadExactly(handle, buffer + NUV10_PREAMBLE_LEN, NUV10_OSKLOG_LEN - NUV10_PREAMBLE_LEN)) {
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

    if (ReadBytes(handle, buffer, NUV10_PREAMBLE_LEN) < NUV10_PREAMBLE_LEN) {
        return AtEnd(handle) ? NUV10_EOF : NUV10_IOERR;
    }
    *pType = nuv10Type(buffer);
    if (*pType == NUV10_TYPE_UNKNOWN) {
        return NUV10_DATAERR;
    }
    if (*pType == NUV10_TYPE_OSKLOG) {
        return ReadOskLogRec(handle, buffer, buflen);
    }
    if (buffer[3] > NUV10_MAX_SUBFORMAT) {
        return NUV10_DATAERR;
    }
    if (buflen < NUV10_CMNHDR_LEN) {
        errno = EMSGSIZE;
        return NUV10_EMSGSIZE;
    }
    if (!ReadExactly(handle, buffer + NUV10_PREAMBLE_LEN, NUV10_CMNHDR_LEN - NUV10_PREAMBLE_LEN)) {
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
        if (!ReadExactly(handle, buffer + NUV10_CMNHDR_LEN, cmn.nbytes)) {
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
    if (!ReadExactly(handle, buffer + NUV10_CMNHDR_LEN, TsFieldsLength)) {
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
