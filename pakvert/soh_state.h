// What the run keeps of each state-of-health stream the map file names
// (soh.cpp); a member of the run's object. Private to the converter.
#ifndef PAKVERT_SOH_STATE_H
#define PAKVERT_SOH_STATE_H

#include <string>
#include <vector>

enum class SohKind { Quality, Error, Status };

struct SohStream {
    SohKind kind = SohKind::Quality;
    std::string name; // "@LCQ:SRC"
    std::string source;
    std::string sncl;
    int line = 0;
    int index = -1;       // in the channel table
    int sourceIndex = -1; // of the source channel
    // Begins a new timeseries at the next packet, with the sequence numbers
    // reset when `resetSeqNo`.
    bool restart = false;
    bool resetSeqNo = false;
    // For each sample of the current timeseries: the source's sample index
    // its packet began at, where the packet's timing quality is found.
    std::vector<long> sourceSample;
};

#endif // PAKVERT_SOH_STATE_H
