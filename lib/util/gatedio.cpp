// Exact-count reads and writes on descriptors, each transfer gated by a
// select wait, under one time-out for the whole call.
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/select.h>
#include <unistd.h>

namespace {

// The name the traces of util_read give.
constexpr const char *readTraceName = "util_read";

// A descriptor set holds only descriptors below FD_SETSIZE; FD_SET with any
// other writes outside the set.
bool FitsDescriptorSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

int DescriptorTableLimit() { return std::min(getdtablesize(), FD_SETSIZE); }

bool IsTransient(int error) { return error == EINTR || error == EAGAIN; }

enum class Direction { read, write };

// One wait for fd. The time value is shared by every wait of a call: select
// lowers it by the time spent, which makes the time-out bound the whole
// call. The set is rebuilt each time because select may clear it.
int Wait(int fd, Direction direction, int highest, timeval *timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    return direction == Direction::read ? select(highest, &set, nullptr, nullptr, timeout)
                                        : select(highest, nullptr, &set, nullptr, timeout);
}

// The read loop shared by utilRead and util_read. Traces only when trace is
// set (util_read).
long ReadLoop(int fd, UINT8 *buffer, long n, timeval timeout, int highest, bool trace) {
    errno = 0;
    long done = 0;
    while (done < n) {
        if (trace) {
            util_log(3, "%s: trace 1, nrem = %d", readTraceName, static_cast<int>(n - done));
        }
        const int ready = Wait(fd, Direction::read, highest, &timeout);
        if (trace) {
            util_log(3, "%s: trace 2, select returns %d", readTraceName, ready);
        }
        if (ready == 0) {
            if (trace) {
                util_log(3, "%s: set errno = ETIMEDOUT, return %d", readTraceName,
                         static_cast<int>(done));
            }
            errno = ETIMEDOUT;
            return done;
        }
        if (ready < 0) {
            if (IsTransient(errno)) {
                continue;
            }
            if (trace) {
                util_log(3, "%s: set errno = %d, return -1", readTraceName, errno);
            }
            return -1;
        }
        if (trace) {
            util_log(3, "%s: trace 3", readTraceName);
        }
        const ssize_t got = read(fd, buffer + done, static_cast<size_t>(n - done));
        if (trace) {
            util_log(3, "%s: trace 4, read returns %d", readTraceName, static_cast<int>(got));
        }
        if (got > 0) {
            done += got;
        } else if (got == 0) {
            if (trace) {
                util_log(3, "%s: return -3", readTraceName);
            }
            errno = ECONNRESET;
            return -3;
        } else if (!IsTransient(errno)) {
            if (trace) {
                util_log(3, "%s: return -2", readTraceName);
            }
            return -2;
        }
    }
    // Retried interruptions must not show through a success.
    errno = 0;
    return n;
}

// The write loop shared by utilWrite and util_write. zeroIsProgress: a write
// of 0 bytes counts as a (null) step rather than a failed one.
long WriteLoop(int fd, const UINT8 *buffer, long n, timeval timeout, int highest,
               bool zeroIsProgress) {
    const int savedErrno = errno;
    long done = 0;
    while (done < n) {
        const int ready = Wait(fd, Direction::write, highest, &timeout);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return done;
        }
        if (ready < 0) {
            if (IsTransient(errno)) {
                continue;
            }
            return -1;
        }
        const ssize_t put = write(fd, buffer + done, static_cast<size_t>(n - done));
        if (put > 0 || (put == 0 && zeroIsProgress)) {
            done += put;
        } else if (!IsTransient(errno)) {
            return -1;
        }
    }
    errno = savedErrno;
    return n;
}

timeval FromMilliseconds(INT32 to) { return timeval{to / 1000, (to % 1000) * 1000}; }
timeval FromSeconds(int to) { return timeval{to, 0}; }

} // namespace

extern "C" {

INT32 utilRead(int fd, UINT8 *buffer, INT32 n, INT32 to) {
    if (n <= 0) {
        errno = 0;
        return n;
    }
    if (!FitsDescriptorSet(fd)) {
        errno = EBADF;
        return -1;
    }
    return static_cast<INT32>(
        ReadLoop(fd, buffer, n, FromMilliseconds(to), DescriptorTableLimit(), false));
}

INT32 utilWrite(int fd, const UINT8 *buffer, UINT32 n, INT32 to) {
    if (n == 0) {
        return 0;
    }
    // Counts from 2^31 on cannot be reported in the result.
    if (n > static_cast<UINT32>(INT32_MAX)) {
        errno = EINVAL;
        return -1;
    }
    if (!FitsDescriptorSet(fd)) {
        errno = EBADF;
        return -1;
    }
    return static_cast<INT32>(WriteLoop(fd, buffer, static_cast<long>(n), FromMilliseconds(to),
                                        DescriptorTableLimit(), false));
}

long util_read(int fd, void *buffer, long n, int to) {
    util_log(3, "%s: trace 0, n=%d, to=%d", readTraceName, static_cast<int>(n), to);
    long result;
    if (n <= 0) {
        errno = 0;
        result = n;
    } else if (!FitsDescriptorSet(fd)) {
        util_log(3, "%s: set errno = %d, return -1", readTraceName, EBADF);
        errno = EBADF;
        return -1;
    } else {
        result = ReadLoop(fd, static_cast<UINT8 *>(buffer), n, FromSeconds(to), FD_SETSIZE, true);
        if (result != n) {
            return result;
        }
    }
    util_log(3, "%s: return %d", readTraceName, static_cast<int>(result));
    return result;
}

long util_write(int fd, const void *buffer, long n, int to) {
    if (n <= 0) {
        return n;
    }
    if (!FitsDescriptorSet(fd)) {
        errno = EBADF;
        return -1;
    }
    return WriteLoop(fd, static_cast<const UINT8 *>(buffer), n, FromSeconds(to), FD_SETSIZE, true);
}

} // extern "C"
