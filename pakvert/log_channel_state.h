// What the run keeps of the log channel (log_channel.cpp): its stream and
// the messages of all inputs; a member of the run's object. Private to the
// converter.
#ifndef PAKVERT_LOG_CHANNEL_STATE_H
#define PAKVERT_LOG_CHANNEL_STATE_H

#include <cstddef>
#include <string>
#include <vector>

struct LogMessage {
    double time = 0;  // seconds since 1970
    std::string line; // time, text and newline
};

struct LogChannel {
    bool mapped = false;
    std::string sncl;
    std::vector<LogMessage> messages;
    // Time of the packet read last; station-processor log records carry none.
    bool packetSeen = false;
    double packetTime = 0;
    // Station-processor records read before any packet: timed by the next one.
    std::vector<size_t> untimed;
};

#endif // PAKVERT_LOG_CHANNEL_STATE_H
