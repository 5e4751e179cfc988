// What nuv10dump does with the records of its inputs: one line per packet,
// the time-tag listing or CSV rows, and the summary at the end.
#ifndef NUV10DUMP_DUMP_H
#define NUV10DUMP_DUMP_H

#include "input.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nuv10dump {

enum class Mode { Lines, TimeTags, Csv };

struct Options {
    Mode mode = Mode::Lines;
    std::set<std::string> channels; // empty: every channel
    unsigned types = 0;             // NUV10_TYPE_ bits; 0: every type
    std::uint64_t limit = 0;        // packets to show; 0: no limit
    bool offsets = false;           // prefix lines with the record's byte offset
    bool summary = true;
};

// One gap or repeat that the increment check found.
struct TimingEvent {
    double begin; // begin time of the packet that showed it
    int sign;     // +1 gap, -1 repeat
    std::uint64_t nanos;
    std::int64_t samples;
};

struct ChannelRecord {
    std::string station; // printable (nuv10PrintableName)
    std::string channel;
    std::uint64_t packets = 0;
    double first = 0;
    double last = 0;
    std::uint64_t gaps = 0;
    std::uint64_t repeats = 0;
    std::uint64_t rateChanges = 0;
    std::vector<TimingEvent> events; // the first few, for the summary
    std::unique_ptr<NUV10_TSHDR> previous;
    NUV10_TTAG_HISTORY history{};
    // The last packet whose good clock confirmed the channel's offset.
    bool confirmed = false;
    double confirmedAt = 0;           // its begin time
    std::uint64_t confirmedSys = 0;   // its system time, tics
    std::int64_t confirmedOffset = 0; // its offset, ns
};

class Dumper {
  public:
    explicit Dumper(Options options);
    // Reads the whole input. False when anything in it could not be read.
    bool dump(PacketInput &input);
    // True once the packet limit is reached: later inputs need not be read.
    bool done() const;
    void printSummary(std::FILE *out) const;

  private:
    void handle(PacketInput &input, const std::vector<UINT8> &record, int type, int length,
                bool &ok);
    bool handleTimeSeries(PacketInput &input);
    bool wanted(int type) const;
    void linePrefix(const PacketInput &input) const;
    void printCsvRow(const NUV10_TSHDR &hdr, ChannelRecord &channel, bool checked);
    ChannelRecord &channelOf(const NUV10_TSHDR &hdr);

    Options options_;
    std::unique_ptr<NUV10_TS> ts_;
    std::unique_ptr<NUV10_LM> lm_;
    std::unique_ptr<NUV10_CF> cf_;
    std::map<std::string, ChannelRecord> channels_;
    std::map<int, std::uint64_t> packetsByType_;
    std::uint64_t shown_ = 0;
    std::uint64_t undecodable_ = 0;
    std::uint64_t readErrors_ = 0;
    bool csvHeaderWritten_ = false;
};

// Text with control and non-ASCII bytes escaped, so that it stays on one line.
std::string Escaped(const char *text, std::size_t length);

} // namespace nuv10dump

#endif // NUV10DUMP_DUMP_H
