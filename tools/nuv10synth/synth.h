// nuv10synth: our own writer of synthetic NUV10 packet streams.
//
// Written straight from the wire format, independently of the packet library, so that
// decoding its output cross-checks the decoder. Three levels:
//   - wire encoders: one common header, time tag, time-series / log / configuration packet,
//     station-processor log record, or a header with a body given byte by byte, into bytes;
//   - a scenario (digitizer, channels, scripted timing events, interleaved log records),
//     built in code or parsed from the line-based text of parseScenario();
//   - generate(): runs a scenario into a Sink (plain or gzip file, stdout, memory) and reports
//     every record written, with its wire tag, decoded times, true time and samples.
// Functions report failure through their result and an error text; they never print or exit.
#ifndef NUV10SYNTH_SYNTH_H
#define NUV10SYNTH_SYNTH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv10synth {

// Seconds from 1970-01-01 to 1999-01-01, the epoch of the packet format's times.
constexpr std::int64_t kEpoch1999 = 915148800;
constexpr std::int64_t kNanosPerSecond = 1000000000;
// The Merl system counters count tics of 10 microseconds.
constexpr std::int64_t kNanosPerTic = 10000;
constexpr std::int64_t kTicsPerSecond = 100000;
constexpr std::size_t kCommonHeaderBytes = 50;
constexpr std::size_t kTsHeaderBytes = 64;
constexpr std::size_t kOskLogBytes = 1024;
// Subformat 0 carries no byte count: every packet has 974 bytes after its common header.
constexpr std::size_t kSubformat0Body = 974;
constexpr std::size_t kMaxDataBytes = 16320;

// ---------------------------------------------------------------- wire level

enum class SampleType : std::uint8_t { Int32, Int16, Int8, Real64, Real32 };
enum class TagFamily : std::uint8_t { Dux, Merl, Q330, Generic };

std::string_view sampleTypeName(SampleType type); // "int32", ...
bool parseSampleType(std::string_view name, SampleType &type);
std::size_t sampleSize(SampleType type);
// Lowest and highest value the type can carry (for reals: -max and max).
double sampleTypeMin(SampleType type);
double sampleTypeMax(SampleType type);

// Family of the begin tag of a header subformat (0..8); false for any other subformat.
bool tagFamilyOf(int subformat, TagFamily &family);
// Data descriptor byte of a sample type: bits 4-5 code the type; in subformat 3 the code
// 10 means REAL64, elsewhere INT8. False when the subformat cannot express the type.
bool descriptorFor(SampleType type, int subformat, std::uint8_t &descriptor);

// Family-independent clock status; each family packs it into its own word or bytes.
struct ClockStatus {
    bool pps = true;
    bool avail = true;
    bool init = true;
    bool suspect = false;
    bool locked = true;
    bool leapsec = false;
    std::uint8_t receiver = 1;
};
// Merl word: bit 0 pps, 1 avail, 2 set = NOT init, 3 suspect, 4-7 receiver, 8 locked, 9 leapsec.
std::uint16_t merlStatusWord(const ClockStatus &status);
ClockStatus merlStatusFromWord(std::uint16_t word);
// Dux word: bit 0 pps, 1 pll, 2 avail, 3 locked, 4 set = NOT init, 5 rtt_fail, 6-7 receiver
// protocol (we write 1, TSIP), 8 suspect, 9-14 receiver.
std::uint16_t duxStatusWord(const ClockStatus &status);

struct MerlTag {
    std::uint32_t ext = 0; // GPS second of the latest PPS pulse, since 1999-01-01
    std::uint64_t sys = 0; // system counter at the first sample, tics
    std::uint64_t pps = 0; // system counter at the latest PPS pulse, tics
    std::uint16_t status = 0;
};
struct DuxTag {
    std::uint32_t ext = 0;
    std::uint32_t sysSec = 0;
    std::uint16_t sysMsc = 0;
    std::uint16_t status = 0;
    std::uint16_t pll = 0;
    std::uint16_t phase = 0; // 1/51200 s; above 25599 means negative
    std::uint32_t epochSec = 0;
    std::uint16_t epochMsc = 0;
};
struct Q330Tag {
    std::uint32_t seqno = 0; // seconds since 2000-01-01
    std::int32_t offsetSec = 0;
    std::int32_t offsetUsec = 0;
    std::int32_t offsetIndex = 0; // nanoseconds
    std::int32_t delay = 0;       // microseconds, subtracted
    std::int16_t loss = 0;
    std::uint8_t bitmap = 0;
    std::uint8_t percent = 0;
};
struct GenericTag {
    std::uint64_t tstamp = 0; // ns since 1999-01-01
    std::uint8_t receiver = 0;
    std::uint8_t generic = 0; // bit 0 locked, 1 suspect, 2 derived
};
struct TimeTag {
    TagFamily family = TagFamily::Merl;
    MerlTag merl;
    DuxTag dux;
    Q330Tag q330;
    GenericTag generic;
};

// Size of a tag family on the wire (22, 22, 24, 10).
std::size_t tagBytes(TagFamily family);
// Writes the tag big-endian at out (tagBytes(family) bytes); returns the bytes written.
std::size_t encodeTag(const TimeTag &tag, std::uint8_t *out);

// Nanoseconds since 1999-01-01 that a reader completes the tag to: sys + (ext - hz), all
// unsigned 64-bit, modulo 2^64.
std::uint64_t tagEpochNanos(const TimeTag &tag);
// The reader's begin time, seconds since 1970, with its double arithmetic.
double tagBeginTime(const TimeTag &tag);
// The reader's end time of a packet: begin + (nsamp - 1) * nsint, with its arithmetic.
double packetEndTime(const TimeTag &begin, std::uint64_t nsint, int nsamp);
// Dux pulse phase (1/51200 s) as signed nanoseconds.
std::int64_t duxPhaseNanos(std::uint16_t phase);

// Sample interval in nanoseconds that a reader derives from the two rate words (0 when either
// is 0); interval = multiplier/factor s for positive words, see rateToWords.
std::uint64_t sampleIntervalNanos(std::int16_t factor, std::int16_t multiplier);
// Exact rate words for a decimal rate such as "100", "0.1" or "1.5" (rate = factor/multiplier
// for positive words; 1/N sps is written as factor -N, multiplier 1). False when the rate is not
// positive or does not fit 16-bit words.
bool rateToWords(std::string_view rate, std::int16_t &factor, std::int16_t &multiplier);

struct CommonHeader {
    char type[2] = {'T', 'S'}; // "TS", "LM", "CF", "CA"
    int subformat = 7;
    std::uint16_t boxid = 0;
    std::uint64_t serialno = 0;     // subformat 4
    char station[4] = {0, 0, 0, 0}; // subformats 5 and 8, zero padded
    char network[2] = {0, 0};       // subformats 5 and 8
    TimeTag begin;                  // the family must match the subformat
    TimeTag end;                    // subformat 0 only: tag of the last sample
    std::uint32_t seqno = 0;        // subformats 2, 3, 4, 6, 7, 8
    std::uint32_t tstamp = 0;       // same subformats
    std::uint32_t origseqno = 0;    // subformats 6, 7
    bool hasSource = false;         // subformat 4: false writes the marker "10.4"
    char source[2] = {' ', ' '};    // subformat 4
    std::uint16_t nbytes = 0;       // bytes after the header (not written in sf 0)
    std::uint8_t revision = 10;     // another value makes a packet a reader must refuse
    // Written in every reserved byte (and in the two skipped bytes before a subformat-4 source):
    // a non-zero fill shows a reader that takes a field from a wrong offset.
    std::uint8_t reservedFill = 0;
};
// Writes the 50-byte common header. False (with error) for an unknown subformat or a tag
// family that does not match it.
bool encodeCommonHeader(const CommonHeader &header, std::uint8_t *out, std::string &error);
// Appends the common header exactly as given (type, revision and nbytes as set, whatever the
// body holds) and then the body bytes verbatim: packets of other types, and packets whose declared
// lengths the typed encoders below would keep consistent. False as encodeCommonHeader.
bool encodePacket(const CommonHeader &header, std::span<const std::uint8_t> body,
                  std::vector<std::uint8_t> &out, std::string &error);

struct TsBody {
    char stream[6] = {0, 0, 0, 0, 0, 0}; // channel name, zero padded, blanks kept
    std::uint8_t descriptor = 0;
    std::uint8_t gain = 1;
    std::int16_t factor = 100;
    std::int16_t multiplier = 1;
    SampleType type = SampleType::Int32;
    std::span<const double> samples; // nsamp = samples.size(); converted to type on write
    std::size_t unusedBytes = 0;     // bytes after the samples inside the data area
    int nsampOverride = -1;          // >= 0 writes this count instead of samples.size()
    std::uint8_t unusedFill = 0;     // value of every data-area byte after the samples
};
// Appends a whole time-series packet to out; header.nbytes is computed (974 in subformat 0).
bool encodeTsPacket(CommonHeader header, const TsBody &body, std::vector<std::uint8_t> &out,
                    std::string &error);
// Log message: length = text bytes + a terminating zero byte (without it when not
// `terminated`).
bool encodeLmPacket(CommonHeader header, std::string_view text, std::vector<std::uint8_t> &out,
                    std::string &error, bool terminated = true);
bool encodeCfPacket(CommonHeader header, std::uint16_t cfSeqno, std::uint16_t done,
                    std::span<const std::uint8_t> data, std::vector<std::uint8_t> &out,
                    std::string &error);
// Station-processor log record: 0x49 0xB6, the text length (UINT16), the text, filled with
// `fill` to 1024 bytes. Text beyond 1020 bytes is cut.
void encodeOskLog(std::string_view text, std::vector<std::uint8_t> &out, std::uint8_t fill = 0);
// Converts one sample value to the type's range and encoding (integers rounded half away
// from zero and clamped; real32 clamped to its finite range; a NaN of either real type kept).
double clampSample(double value, SampleType type);

// ---------------------------------------------------------------- scenario

// Where an event starts: a packet index of the channel (counted from 0, duplicates and
// log records not counted), a time relative to the stream start, or an absolute time.
struct Position {
    enum class Kind : std::uint8_t { Packet, Relative, Absolute };
    Kind kind = Kind::Packet;
    std::int64_t packet = 0;
    std::int64_t nanos = 0; // Relative: ns after the start; Absolute: ns since 1970
};

enum class EventKind : std::uint8_t {
    Gap,        // samples missing before the packet (sys and times jump)
    Duplicate,  // the packet written again right after itself, maybe with one field changed
    Reorder,    // the packet held back and written after `by` later packets
    Reboot,     // status loses init/avail, the system counter restarts
    ExtBehind,  // the external second one behind (ext - 1)
    OffsetJump, // the reported PPS counter moves: offset ext - pps changes by `tics`
    GpsOutage,  // avail/pps/locked cleared, no new PPS pulse; offset unchanged or `shift`ed
    LeapSecond, // an inserted (or removed) leap second in the external time
    ZeroRate,   // factor or multiplier written as 0
    Status,     // status bits set or cleared
    TagChange,  // raw changes of ext / sys / pps
};
std::string_view eventKindName(EventKind kind);

enum class TagField : std::uint8_t { None, Ext, Sys, Pps, Status, Factor, Multiplier };

struct Event {
    EventKind kind = EventKind::Gap;
    std::string channel; // empty: every channel (the whole digitizer)
    Position at;
    std::int64_t count = 1; // packets affected from the first hit; 0 = to the end
    // Gap
    std::int64_t gapSamples = 0;
    std::int64_t gapPackets = 0;
    std::int64_t gapNanos = 0;
    // Duplicate: copies of each affected packet; field/delta: what differs in the copies
    // (ext seconds, sys/pps tics, status XOR mask).
    int copies = 1;
    TagField field = TagField::None;
    std::int64_t delta = 1;
    // Reorder
    int by = 1;
    // Reboot: `pre` packets before the restart with init/avail cleared (system counter still
    // running), then the counter restarts at `restart` tics and `down` packets follow with
    // init/avail/pps cleared and no external time (ext 0, pps 0).
    int down = 3;
    int pre = 0;
    std::int64_t restart = 100;
    // OffsetJump: tics added to the offset (ext - pps). GpsOutage: tics added to the offset
    // while the outage lasts (0 = unchanged).
    std::int64_t tics = 0;
    // ExtBehind: 0 any packet, 'a' only where a new PPS second began since the previous
    // packet, 'b' only where the previous packet shares the PPS second; the first packet at or
    // after `at` that shows the pattern is taken.
    char pattern = 0;
    // LeapSecond: +1 inserted, -1 removed; leapsec bit set on packets of the last `warnSeconds`
    // before it. `at` is the instant right after the leap second (e.g. 2017-01-01T00:00:00,
    // also written 2016-12-31T23:59:60).
    int sign = 1;
    std::int64_t warnSeconds = 3600;
    // Status: bits by ClockStatus member name
    ClockStatus setBits{false, false, false, false, false, false, 0};
    ClockStatus clearBits{false, false, false, false, false, false, 0};
    int receiver = -1;
    // TagChange
    std::int64_t extDelta = 0;
    std::int64_t sysDelta = 0;
    std::int64_t ppsDelta = 0;
    int line = 0; // scenario line, for messages
};

struct ChannelSpec {
    std::string name; // up to 6 characters; blanks allowed
    SampleType type = SampleType::Int32;
    std::int16_t factor = 100;
    std::int16_t multiplier = 1;
    int samplesPerPacket = 100;
    std::uint8_t gain = 1;
    double amplitude = 0; // 0: a default for the type
    bool limits = false;  // first two samples of every packet: type maximum and minimum
    bool ramp = false;    // samples = sample index (wrapped into the type) instead of noise
    std::size_t unusedBytes = 0;
    int descriptor = -1;       // raw descriptor override
    std::int64_t packets = -1; // -1: the scenario's length
};

struct DigitizerSpec {
    int subformat = 7;
    std::uint16_t boxid = 0x0a3c;
    std::uint64_t serialno = 0x0100000000ab12cdULL; // subformat 4
    std::string station = "SYN1";                   // subformats 5 and 8
    std::string network = "XX";
    std::string source;                                       // subformat 4; empty = "10.4" marker
    std::int64_t startNanos = 1709251200LL * kNanosPerSecond; // 2024-03-01, ns since 1970
    std::uint64_t sysAtStart = 360000000;                     // system counter at the start, tics
    std::uint8_t receiver = 1;
    std::uint32_t firstSeqno = 1;
    std::uint32_t origSeqnoBase = 1000000; // origseqno = this + seqno (sf 6, 7)
    std::int64_t latencySeconds = 1;       // tstamp = end of packet + latency
};

struct AuxRecordSpec {
    enum class Kind : std::uint8_t { LogMessage, Config, OskLog };
    Kind kind = Kind::LogMessage;
    Position at;                 // Packet: before stream TS packet at.packet (from 0)
    std::int64_t everyNanos = 0; // > 0: repeated from `at` on
    std::string text;
    int bytes = -1; // config: deterministic data of this many bytes instead of text
    std::uint16_t done = 0;
    bool terminated = true; // log message: its text ends with a zero byte
    int line = 0;
};

struct Scenario {
    DigitizerSpec digitizer;
    std::vector<ChannelSpec> channels; // none: HHZ, HHN, HHE at 100 sps
    std::vector<Event> events;
    std::vector<AuxRecordSpec> aux;
    std::uint64_t seed = 1;
    std::int64_t packets = 60;    // per channel, unless lengthNanos is set
    std::int64_t lengthNanos = 0; // > 0: packets that begin before start + length
};

// Parses scenario text (the directives are documented at the top of scenario.cpp and in
// `nuv10synth -h`) and adds it to `scenario`. On failure error names the line and the reason.
bool parseScenario(std::string_view text, Scenario &scenario, std::string &error);
// Parses one directive line (comments and blank lines are accepted and ignored).
bool parseScenarioLine(std::string_view line, int lineNumber, Scenario &scenario,
                       std::string &error);
// Parses a position: "12" packet, "12.5s" / "3m" / "2h" / "1d" after the start,
// "2024-03-01T00:00:00[.fff][Z]" (second 60 allowed) or "@1709251200.5" absolute.
bool parsePosition(std::string_view text, Position &position);
// Parses an absolute time (ISO form or @seconds) into ns since 1970.
bool parseAbsoluteTime(std::string_view text, std::int64_t &nanos);
// The directive reference shown by `nuv10synth -h`.
std::string_view scenarioHelp();

// ---------------------------------------------------------------- generation

enum class RecordKind : std::uint8_t { TimeSeries, LogMessage, Config, OskLog };
std::string_view recordKindName(RecordKind kind); // "TS", "LM", "CF", "OSK"

// What generate() reports for every record it writes, in output order. Views point into the
// generator's buffers and are valid only during the callback.
struct RecordInfo {
    RecordKind kind = RecordKind::TimeSeries;
    std::uint64_t recordIndex = 0;
    std::uint64_t byteOffset = 0; // in the uncompressed stream
    std::span<const std::uint8_t> bytes;
    int channel = -1; // index in Scenario::channels
    std::string_view channelName;
    std::int64_t packetIndex = -1; // natural index in the channel
    int copy = 0;                  // 0 original, 1.. duplicate copies
    bool delayed = false;          // written later than its natural place
    int subformat = 0;
    std::uint32_t seqno = 0;
    std::uint32_t tstamp = 0;
    // Begin tag in the Merl model (exactly the wire fields for subformats 3 and 7).
    std::uint32_t ext = 0;
    std::uint64_t sys = 0;
    std::uint64_t pps = 0;
    ClockStatus status;
    TimeTag tag;                  // the begin tag as written
    std::uint64_t epochNanos = 0; // tag completed by a reader: ns since 1999 (mod 2^64)
    double beg = 0;               // reader's begin time, seconds since 1970
    double end = 0;               // reader's end time (time of the last sample)
    std::int64_t trueNanos = 0;   // what a faultless tag would say: ns since 1970
    std::int16_t factor = 0;      // as written
    std::int16_t multiplier = 0;
    std::uint64_t nsint = 0; // reader's interval from the written words
    int nsamp = 0;
    SampleType type = SampleType::Int32;
    std::int64_t firstSample = 0;    // index of the first sample in the channel's sample sequence
    std::span<const double> samples; // values as written (exact for every type)
    std::string_view text;           // LM and OSK text, CF text or empty
    std::string_view events;         // comma-separated events applied to this record, or ""
};
using RecordCallback = std::function<void(const RecordInfo &)>;

// Destination of the generated bytes.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    // Flushes and closes; false when anything failed. Called again: no effect.
    virtual bool close() = 0;
    virtual std::string lastError() const = 0;
};
// path "-" is the standard output. gzip: zlib gzip stream at gzipLevel (1 fastest, the default, ..
// 9 smallest).
std::unique_ptr<Sink> openFileSink(const std::string &path, bool gzip, std::string &error,
                                   int gzipLevel = 1);
class MemorySink final : public Sink {
  public:
    bool write(std::span<const std::uint8_t> bytes) override;
    bool close() override { return true; }
    std::string lastError() const override { return {}; }
    const std::vector<std::uint8_t> &bytes() const { return data_; }

  private:
    std::vector<std::uint8_t> data_;
};

// Runs the scenario into sink, calling onRecord (may be empty) for every record written.
// Fails for an inconsistent scenario (message names the channel or scenario line), an event that
// hit no packet, or a write error.
bool generate(const Scenario &scenario, Sink &sink, const RecordCallback &onRecord,
              std::string &error);
// Convenience: the plain stream in memory plus the records (with copied samples and bytes).
struct OwnedRecord {
    RecordInfo info; // its views point into this record's own members, also after a copy
    std::vector<std::uint8_t> bytes;
    std::vector<double> samples;
    std::string channelName;
    std::string text;
    std::string events;

    OwnedRecord() = default;
    explicit OwnedRecord(const RecordInfo &record);
    OwnedRecord(const OwnedRecord &other);
    OwnedRecord(OwnedRecord &&other) noexcept;
    OwnedRecord &operator=(const OwnedRecord &other);
    OwnedRecord &operator=(OwnedRecord &&other) noexcept;
    ~OwnedRecord() = default;

  private:
    void rebind();
};
bool generateToMemory(const Scenario &scenario, std::vector<std::uint8_t> &stream,
                      std::vector<OwnedRecord> &records, std::string &error);

// One manifest line (no newline) describing a record; withSamples appends " samples=v1,v2,..".
std::string manifestLine(const RecordInfo &record, bool withSamples);
// The comment lines that head a manifest.
std::string_view manifestHeader();

} // namespace nuv10synth

#endif // NUV10SYNTH_SYNTH_H
