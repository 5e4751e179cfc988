// Append-only output files buffered in memory and written at each flush by
// opening, appending and closing, so no descriptor stays open in between.
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Every stream of the process; a node's payload is the stream record itself.
LNKLST registry;

// A zero-initialised list has no sentinel links yet.
bool RegistryIsSetUp() { return registry.head.next != nullptr; }

Spoolway *RecordOf(LNKLST_NODE *node) { return static_cast<Spoolway *>(node->payload); }

// Closes on scope exit without disturbing the errno of a failure reported
// on the way out; the bytes are already with the system by then.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            const int savedErrno = errno;
            close(fd);
            errno = savedErrno;
        }
    }
};

// Appends the buffered bytes with one write; true when all of them went.
// Whatever reached the file leaves the buffer, so no later flush repeats
// it. A short write is not followed by another: at a file size limit that
// one would raise SIGXFSZ, which ends a process with the default action.
bool AppendBuffer(Spoolway *p, int fd) {
    const ssize_t put = write(fd, p->cBuff, static_cast<size_t>(p->nBytes));
    if (put <= 0) {
        return false;
    }
    const int written = static_cast<int>(put);
    std::memmove(p->cBuff, p->cBuff + written, static_cast<size_t>(p->nBytes - written));
    p->nBytes -= written;
    return p->nBytes == 0;
}

} // namespace

extern "C" {

void utilInitOutputStreamBuffers(void) {
    // Setting up again would cut the registry loose from its records.
    if (!RegistryIsSetUp()) {
        listInit(&registry);
    }
}

Spoolway *utilOpenSpoolway(const char *pFileName) {
    if (pFileName == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    utilInitOutputStreamBuffers();
    for (LNKLST_NODE *node = listFirstNode(&registry); node != nullptr; node = listNextNode(node)) {
        if (std::strcmp(RecordOf(node)->cFileName, pFileName) == 0) {
            return RecordOf(node);
        }
    }
    // The record is too large for the stack; the list copies it.
    auto prepared = std::make_unique<Spoolway>();
    std::strncpy(prepared->cFileName, pFileName, sizeof prepared->cFileName - 1);
    prepared->cFileName[sizeof prepared->cFileName - 1] = '\0';
    prepared->nBytes = 0;
    prepared->nTotalBytes = 0;
    if (!listAppend(&registry, prepared.get(), sizeof(Spoolway))) {
        return nullptr;
    }
    return RecordOf(listLastNode(&registry));
}

int utilWriteSpoolway(Spoolway *p, const void *pBuff, int n) {
    if (p == nullptr || n < 0 || (pBuff == nullptr && n > 0)) {
        errno = EINVAL;
        return -1;
    }
    const char *bytes = static_cast<const char *>(pBuff);
    int stored = 0;
    while (stored < n) {
        // A full buffer goes to the file only when another byte arrives.
        if (p->nBytes >= SPOOLWAY_BUFFER_SIZE && utilFlushBuffer(p) != 1) {
            return -1;
        }
        const int room = SPOOLWAY_BUFFER_SIZE - p->nBytes;
        const int chunk = std::min(room, n - stored);
        std::memcpy(p->cBuff + p->nBytes, bytes + stored, static_cast<size_t>(chunk));
        p->nBytes += chunk;
        stored += chunk;
    }
    p->nTotalBytes += n;
    return n;
}

int utilFlushBuffer(Spoolway *p) {
    if (p == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (p->nBytes <= 0) {
        return 1;
    }
    Descriptor file{open(p->cFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        return -1;
    }
    return AppendBuffer(p, file.fd) ? 1 : -1;
}

int utilFlushAllSpoolway(void) {
    if (!RegistryIsSetUp()) {
        return 0;
    }
    for (LNKLST_NODE *node = listFirstNode(&registry); node != nullptr; node = listNextNode(node)) {
        utilFlushBuffer(RecordOf(node));
    }
    return 0;
}

void utilDestroyOutputStreamBuffers(void) {
    if (!RegistryIsSetUp()) {
        return;
    }
    utilFlushAllSpoolway();
    listDestroy(&registry);
}

} // extern "C"
