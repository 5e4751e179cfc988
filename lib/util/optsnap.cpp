// A report of a socket's socket-level options through util_log.
#include "util.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Pairs a socket-level option with the label that heads its line in the report.
struct opt_map {
    int option;
    const char *name; // blank-padded to 12 characters
};

// The ten options read here all take an int value; SO_LINGER takes a struct linger and is read
// separately below.
constexpr opt_map map[] = {
    {SO_DEBUG, "SO_DEBUG    "},     {SO_REUSEADDR, "SO_REUSEADDR"}, {SO_KEEPALIVE, "SO_KEEPALIVE"},
    {SO_DONTROUTE, "SO_DONTROUTE"}, {SO_BROADCAST, "SO_BROADCAST"}, {SO_OOBINLINE, "SO_OOBINLINE"},
    {SO_SNDBUF, "SO_SNDBUF   "},    {SO_RCVBUF, "SO_RCVBUF   "},    {SO_TYPE, "SO_TYPE     "},
    {SO_ERROR, "SO_ERROR    "},
};
// Holds the table at ten entries.
static_assert(sizeof map / sizeof map[0] == 10);

// A failed read never stops the report.
constexpr int failureLevel = 1;

} // namespace

extern "C" {

void util_optsnap(int sd, int loglevel) {
    for (const opt_map &entry : map) {
        int value = 0;
        // Reset for every option, since getsockopt writes back the length it used.
        socklen_t length = sizeof value;
        if (getsockopt(sd, SOL_SOCKET, entry.option, &value, &length) == 0) {
            util_log(loglevel, "%s = %d", entry.name, value);
        } else {
            // Logged at level 1 whatever loglevel is, and the loop goes on to the next option.
            util_log(failureLevel, "getsockopt: %s: %s (ignored)", entry.name, syserrmsg(errno));
        }
    }
    linger lingering{};
    socklen_t length = sizeof lingering;
    if (getsockopt(sd, SOL_SOCKET, SO_LINGER, &lingering, &length) == 0) {
        // The label is padded by hand to the same width as the table's, and the line shows
        // l_onoff/l_linger.
        util_log(loglevel, "SO_LINGER   = %d/%d", lingering.l_onoff, lingering.l_linger);
    } else {
        util_log(failureLevel, "getsockopt: %s: %s (ignored)", "SO_LINGER", syserrmsg(errno));
    }
}

} // extern "C"
