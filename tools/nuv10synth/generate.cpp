// Runs a scenario: every channel produces its packets in natural order (first-sample time,
// system counter, PPS pulse and status from the clock model, scripted events laid over them),
// the channels and the log records are merged by time, and duplicates and held-back packets
// are written where the events put them.
#include "model.h"
#include "synth.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace nuv10synth {

namespace {

// Sample interval as an exact fraction of a second, so sample times do not drift with the
// truncated nanosecond interval a reader uses.
struct Interval {
    // Seconds per sample is numerator / denominator, kept unreduced; offsetOfSample multiplies
    // before dividing, so no rounding piles up across samples.
    std::int64_t numerator = 1;
    std::int64_t denominator = 1;
};

// Signs are dropped first. A positive factor gives multiplier / factor seconds per sample, and any
// other factor gives factor / multiplier. For example, factor 100 and multiplier 1 give 1/100 s,
// and factor -10 and multiplier 1 give 10/1 s.
Interval exactInterval(std::int16_t factor, std::int16_t multiplier) {
    const std::int64_t fact = factor < 0 ? -factor : factor;
    const std::int64_t mult = multiplier < 0 ? -multiplier : multiplier;
    return factor > 0 ? Interval{mult, fact} : Interval{fact, mult};
}

// Nanoseconds from the first sample to sample `sample`, truncated toward zero. The product is
// formed in 128 bits so it cannot overflow. With a 1/3 s interval, sample 1 gives 333,333,333 and
// sample 3 gives exactly 1,000,000,000, so error never accumulates.
std::int64_t offsetOfSample(const Interval &interval, std::int64_t sample) {
    const __int128 nanos = static_cast<__int128>(sample) * interval.numerator * kNanosPerSecond;
    return static_cast<std::int64_t>(nanos / interval.denominator);
}

// Model times count nanoseconds from kEpoch1999; adding this converts them to nanoseconds since
// 1970.
constexpr std::int64_t kEpoch1999Nanos = kEpoch1999 * kNanosPerSecond;

// One channel's progress through one scenario event. Each channel has its own copy, so a
// channel-less event starts separately on every channel.
struct EventState {
    const Event *event = nullptr;
    std::size_t index = 0; // in Scenario::events
    // Stays -1 until startsHere first matches. After that it fixes the window that active()
    // measures.
    std::int64_t hit = -1; // natural packet index of the first packet hit
    // The second whose PPS pulse is repeated during a GPS outage or a reboot's pre window.
    std::int64_t staleSecond = 0;
    bool preStarted = false;
};

// The next packet of a channel, worked out completely by prepare and overlayEvents before take
// encodes it. It is reused for every packet, so take resets the per-packet fields.
struct PacketPlan {
    std::int64_t packetIndex = 0;
    std::int64_t firstSample = 0;
    std::int64_t nanos = 0; // first sample, model count since 1999
    std::int64_t trueNanos = 0;
    ClockReading reading;
    std::uint64_t spanTics = 0; // first to last sample, for the subformat 0 end tag
    std::int16_t factor = 0;
    std::int16_t multiplier = 0;
    std::vector<double> samples;
    std::string events;
    // Number of extra copies written after the original; 0 means the packet is written once.
    int copies = 0;
    TagField copyField = TagField::None;
    std::int64_t copyDelta = 0;
    // When above 0, the packet and its copies are held back until this many later packets have
    // been taken.
    int holdBy = 0;
};

// One encoded record and its report. emit points info.bytes at this vector.
struct Emission {
    std::vector<std::uint8_t> bytes;
    RecordInfo info;
};

// A packet held back by a reorder event, with its duplicates; owns what the views point to.
struct HeldGroup {
    // Natural index of the packet after whose take the group is written.
    std::int64_t releaseAfter = 0;
    std::vector<Emission> emissions;
    std::vector<double> samples;
    std::string events;
};

// All generation state of one stream. prepare fills plan, take writes it, and the held groups wait
// here until their release packet.
struct Channel {
    const ChannelSpec *settings = nullptr;
    int index = 0;
    Interval interval;
    std::int64_t packetNanos = 0;
    // -1 means the channel stops by scenario length instead of by packet count.
    std::int64_t limitPackets = -1;
    std::uint8_t descriptor = 0;
    SignalSource signal;
    std::vector<EventState> events;
    std::int64_t nextPacket = 0;
    std::int64_t nextSample = 0;
    std::int64_t bootBase = 0;  // model tics at which the system counter read 0
    std::int64_t bootStart = 0; // model tics at which the counter (re)started
    // First-sample second of the previous packet, compared by the ext-behind patterns.
    std::int64_t prevSecond = 0;
    bool hasPrev = false;
    // True while plan holds a prepared packet that has not been taken.
    bool ready = false;
    bool finished = false;
    PacketPlan plan;
    std::vector<Emission> group; // reused for every packet not held back
    std::vector<HeldGroup> held;

    Channel(const ChannelSpec &channelSpec, std::uint64_t seed)
        : settings(&channelSpec), signal(seed, channelSpec) {}
};

// Schedule of one log, config or OSK record spec. nextNanos is the model time it is next due, used
// only for time positions.
struct AuxState {
    const AuxRecordSpec *settings = nullptr;
    std::size_t index = 0;
    bool done = false;
    std::int64_t nextNanos = 0;
};

// Builds the comma-separated event list, for example "gap,dup".
void appendTag(std::string &events, std::string_view tag) {
    if (!events.empty()) {
        events += ',';
    }
    events += tag;
}

// Drops the lock-related flags. suspect, leapsec and receiver are left as they are, and init is
// kept unless clearInit is set.
void clearClock(ClockStatus &status, bool clearInit) {
    status.pps = false;
    status.avail = false;
    status.locked = false;
    if (clearInit) {
        status.init = false;
    }
}

// Only the flags set in `bits` are written, each to `value`; all other flags keep their state.
void applyBits(ClockStatus &status, const ClockStatus &bits, bool value) {
    if (bits.pps)
        status.pps = value;
    if (bits.avail)
        status.avail = value;
    if (bits.init)
        status.init = value;
    if (bits.suspect)
        status.suspect = value;
    if (bits.locked)
        status.locked = value;
    if (bits.leapsec)
        status.leapsec = value;
}

// The common-header part of a record's report.
void describeHeader(const CommonHeader &header, const ClockReading &reading, RecordInfo &info) {
    info.subformat = header.subformat;
    info.seqno = header.seqno;
    info.tstamp = header.tstamp;
    info.ext = reading.ext;
    info.sys = reading.sys;
    info.pps = reading.pps;
    info.status = reading.status;
    info.tag = header.begin;
    info.epochNanos = tagEpochNanos(header.begin);
    info.beg = tagBeginTime(header.begin);
}

// A scenario line is named when it is known. Otherwise the 1-based position is used, for example
// index 2 gives "gap (event 3)".
std::string eventName(const Event &event, std::size_t index) {
    std::string name(eventKindName(event.kind));
    if (event.line > 0) {
        return name + " on scenario line " + std::to_string(event.line);
    }
    return name + " (event " + std::to_string(index + 1) + ")";
}

// Holds the state of a single run: sequence numbers, byte counts and event flags accumulate and
// are never reset, so each Generator is meant for one run() call.
class Generator {
  public:
    Generator(const Scenario &scenario, Sink &sink, const RecordCallback &onRecord)
        : scenario_(scenario), sink_(sink), onRecord_(onRecord) {}

    bool run(std::string &error);

  private:
    bool setUp(std::string &error);
    bool setUpChannel(const ChannelSpec &settings, int index, std::string &error);
    std::int64_t positionNanos(const Position &position) const;
    bool reached(const EventState &state, const Channel &channel, std::int64_t packet,
                 std::int64_t nanos, std::int64_t trueNanos) const;
    bool startsHere(EventState &state, const Channel &channel, std::int64_t packet,
                    std::int64_t nanos, std::int64_t trueNanos);
    static bool active(const EventState &state, std::int64_t packet);
    std::int64_t trueNanosAt(std::int64_t nanos) const;
    ClockReading baseReading(std::int64_t tics, std::int64_t bootBase,
                             std::int64_t bootStart) const;
    void useStalePulse(ClockReading &reading, std::int64_t second, std::int64_t bootBase) const;
    bool prepare(Channel &channel, std::string &error);
    void overlayEvents(Channel &channel, PacketPlan &plan, std::int64_t tics);
    bool take(Channel &channel, std::string &error);
    bool encodeTs(const Channel &channel, const PacketPlan &plan, const ClockReading &reading,
                  std::uint32_t seqno, std::vector<std::uint8_t> &bytes, RecordInfo &info,
                  std::string &error);
    CommonHeader headerFor(const ClockReading &reading, std::uint32_t seqno,
                           std::uint32_t tstamp) const;
    bool emitGroup(std::vector<Emission> &group, bool delayed, std::string &error);
    bool emit(RecordInfo &info, std::span<const std::uint8_t> bytes, std::string &error);
    bool releaseHeld(Channel &channel, bool all, std::string &error);
    bool emitAux(AuxState &aux, std::int64_t nanos, std::string &error);

    const Scenario &scenario_;
    Sink &sink_;
    const RecordCallback &onRecord_;
    std::vector<ChannelSpec> defaultChannels_;
    std::vector<Channel> channels_;
    std::vector<AuxState> aux_;
    // One flag per scenario event, set when the event first hits a packet on any channel. run()
    // requires all of them at the end.
    std::vector<bool> applied_;
    LeapTable leaps_;
    TagFamily family_ = TagFamily::Merl;
    std::int64_t start_ = 0; // first sample of every channel, model count since 1999
    // Boot state used for LM and CF records, which belong to no channel. It follows the first
    // channel to reach each channel-less reboot.
    std::int64_t globalBootBase_ = 0;
    std::int64_t globalBootStart_ = 0;
    std::vector<bool> globalRebootDone_;
    // Shared by every channel and by the LM and CF records. Copies of one packet reuse its number.
    std::uint32_t nextSeqno_ = 0;
    // Config records keep their own counter, starting at 1 and advancing once per config record.
    std::uint16_t nextCfSeqno_ = 1;
    std::uint64_t recordCount_ = 0;
    std::uint64_t byteCount_ = 0;
    // Counts natural time-series packets taken, not copies. Packet-positioned log records are
    // scheduled against it.
    std::int64_t tsTaken_ = 0;
    std::int64_t lastTsNanos_ = 0;
    std::vector<std::uint8_t> auxBytes_;
    std::string auxText_;
};

// Checks one channel spec and appends its Channel. The EventState entries point into
// scenario_.events, which must outlive the run.
bool Generator::setUpChannel(const ChannelSpec &settings, int index, std::string &error) {
    const std::string where = "channel \"" + settings.name + "\": ";
    // This bound also limits the memcpy of the name into the stream field in encodeTs.
    if (settings.name.empty() || settings.name.size() > 6) {
        error = where + "the name must have 1 to 6 characters";
        return false;
    }
    // Only channels already accepted are compared, so the second of two equal names is the one
    // reported.
    for (const Channel &other : channels_) {
        if (other.settings->name == settings.name) {
            error = where + "declared twice";
            return false;
        }
    }
    // A zero factor would make every sample time 0. A zero multiplier with a positive factor would
    // make the interval's denominator 0 and divide by zero in offsetOfSample.
    if (settings.factor == 0 || settings.multiplier == 0) {
        error = where + "factor and multiplier must not be 0 (use a zero-rate event)";
        return false;
    }
    // The count must fit 16 bits, and count times sample size must fit kMaxDataBytes.
    if (settings.samplesPerPacket < 1 || settings.samplesPerPacket > 0xFFFF ||
        static_cast<std::size_t>(settings.samplesPerPacket) * sampleSize(settings.type) >
            kMaxDataBytes) {
        error = where + std::to_string(settings.samplesPerPacket) + " " +
                std::string(sampleTypeName(settings.type)) +
                " samples per packet do not fit the 16320-byte sample store";
        return false;
    }
    Channel channel(settings, scenario_.seed);
    channel.index = index;
    channel.interval = exactInterval(settings.factor, settings.multiplier);
    // Length of one packet in nanoseconds. It turns a reboot's pre= packet count into a time for
    // time-positioned reboots.
    channel.packetNanos = offsetOfSample(channel.interval, settings.samplesPerPacket);
    // The channel's own packet count wins. Otherwise a scenario length makes the channel run by
    // time (-1). Otherwise the scenario packet count applies.
    channel.limitPackets = settings.packets >= 0       ? settings.packets
                           : scenario_.lengthNanos > 0 ? -1
                                                       : scenario_.packets;
    // An explicit descriptor is used unchanged; otherwise one is derived from the sample type and
    // subformat, and a type the subformat cannot carry is rejected.
    if (settings.descriptor >= 0) {
        channel.descriptor = static_cast<std::uint8_t>(settings.descriptor);
    } else if (!descriptorFor(settings.type, scenario_.digitizer.subformat, channel.descriptor)) {
        error = where + std::string(sampleTypeName(settings.type)) +
                " samples cannot be written in subformat " +
                std::to_string(scenario_.digitizer.subformat) +
                (settings.type == SampleType::Real64 ? " (only subformat 3 has REAL64)"
                                                     : " (subformat 3 reads that code as REAL64)");
        return false;
    }
    // Places the counter's zero so that it reads sysAtStart at the first sample. For example, a
    // start at tic 5000 with sysAtStart 200 gives bootBase 4800.
    channel.bootBase =
        start_ / kNanosPerTic - static_cast<std::int64_t>(scenario_.digitizer.sysAtStart);
    channel.bootStart = channel.bootBase;
    channel.plan.samples.reserve(static_cast<std::size_t>(settings.samplesPerPacket));
    // Leap seconds are global and live in leaps_, so they are skipped here. An empty event channel
    // means every channel receives the event.
    for (std::size_t i = 0; i < scenario_.events.size(); ++i) {
        const Event &event = scenario_.events[i];
        if (event.kind != EventKind::LeapSecond &&
            (event.channel.empty() || event.channel == settings.name)) {
            channel.events.push_back({&event, i, -1, 0, false});
        }
    }
    channels_.push_back(std::move(channel));
    return true;
}

// Validates the digitizer, channels, events and log records in that order, stopping at the first
// error with its message in `error`.
bool Generator::setUp(std::string &error) {
    const DigitizerSpec &digitizer = scenario_.digitizer;
    if (!tagFamilyOf(digitizer.subformat, family_)) {
        error = "digitizer: unknown subformat " + std::to_string(digitizer.subformat) + " (0 to 8)";
        return false;
    }
    if (digitizer.startNanos < kEpoch1999Nanos) {
        error = "digitizer: the start must not be before 1999-01-01";
        return false;
    }
    // From here on, every time is a model count since kEpoch1999.
    start_ = digitizer.startNanos - kEpoch1999Nanos;
    nextSeqno_ = digitizer.firstSeqno;
    const std::vector<ChannelSpec> *specs = &scenario_.channels;
    // Without declared channels, three default specs are used. specs points at defaultChannels_,
    // which is complete before any Channel stores a pointer into it.
    if (specs->empty()) {
        for (const char *name : {"HHZ", "HHN", "HHE"}) {
            ChannelSpec settings;
            settings.name = name;
            defaultChannels_.push_back(settings);
        }
        specs = &defaultChannels_;
    }
    channels_.reserve(specs->size());
    for (const ChannelSpec &settings : *specs) {
        if (!setUpChannel(settings, static_cast<int>(channels_.size()), error)) {
            return false;
        }
    }
    // Every channel starts with the same bootBase, since all share start_ and sysAtStart, so the
    // first one seeds the global boot state.
    globalBootBase_ = channels_.front().bootBase;
    globalBootStart_ = globalBootBase_;
    applied_.assign(scenario_.events.size(), false);
    globalRebootDone_.assign(scenario_.events.size(), false);
    for (std::size_t i = 0; i < scenario_.events.size(); ++i) {
        const Event &event = scenario_.events[i];
        const std::string where = eventName(event, i) + ": ";
        // A named channel must exist among those just set up.
        if (!event.channel.empty() &&
            std::none_of(channels_.begin(), channels_.end(),
                         [&](const Channel &c) { return c.settings->name == event.channel; })) {
            error = where + "no channel \"" + event.channel + "\"";
            return false;
        }
        if (event.count < 0 || event.copies < 1 || event.by < 1 || event.down < 0 ||
            event.pre < 0 || event.restart < 0) {
            error = where + "count, copies, by, down, pre and restart must not be negative "
                            "(copies and by at least 1)";
            return false;
        }
        if (event.kind == EventKind::Gap && event.gapSamples <= 0 && event.gapPackets <= 0 &&
            event.gapNanos <= 0) {
            error = where + "a gap needs samples=, packets= or seconds= above 0";
            return false;
        }
        // A leap second must sit on a whole second strictly after the start. It is stored in the
        // leap table as seconds since kEpoch1999.
        if (event.kind == EventKind::LeapSecond) {
            if (event.at.kind != Position::Kind::Absolute ||
                event.at.nanos % kNanosPerSecond != 0 || event.at.nanos <= digitizer.startNanos) {
                error = where + "needs an absolute whole second after the start";
                return false;
            }
            leaps_.add(event.at.nanos / kNanosPerSecond - kEpoch1999, event.sign,
                       event.warnSeconds);
        }
    }
    for (std::size_t i = 0; i < scenario_.aux.size(); ++i) {
        const AuxRecordSpec &settings = scenario_.aux[i];
        AuxState state;
        state.settings = &settings;
        state.index = i;
        // Packet-positioned records fire once, so every= needs a time position. Time positions are
        // converted to model time now.
        if (settings.at.kind == Position::Kind::Packet) {
            if (settings.everyNanos > 0) {
                error = "log record on scenario line " + std::to_string(settings.line) +
                        ": every= needs a time position";
                return false;
            }
        } else {
            state.nextNanos = positionNanos(settings.at);
        }
        aux_.push_back(state);
    }
    return true;
}

// Relative positions are offsets from the first sample. Absolute ones are nanoseconds since 1970.
// Every caller passes only these two kinds.
std::int64_t Generator::positionNanos(const Position &position) const {
    if (position.kind == Position::Kind::Relative) {
        return start_ + position.nanos;
    }
    return position.nanos - kEpoch1999Nanos;
}

// Relative positions are compared with model time. Absolute ones are compared with the labelled
// true time, so a leap second before the event shifts the packet it lands on.
bool Generator::reached(const EventState &state, const Channel &channel, std::int64_t packet,
                        std::int64_t nanos, std::int64_t trueNanos) const {
    const Event &event = *state.event;
    switch (event.at.kind) {
    case Position::Kind::Packet:
        return packet >= event.at.packet;
    case Position::Kind::Relative:
        return nanos - start_ >= event.at.nanos;
    case Position::Kind::Absolute:
        return trueNanos >= event.at.nanos;
    }
    (void)channel;
    return false;
}

// Fires at most once per channel: the first packet that reaches the position becomes hit, and the
// event is marked applied for the final check.
bool Generator::startsHere(EventState &state, const Channel &channel, std::int64_t packet,
                           std::int64_t nanos, std::int64_t trueNanos) {
    if (state.hit >= 0 || !reached(state, channel, packet, nanos, trueNanos)) {
        return false;
    }
    state.hit = packet;
    applied_[state.index] = true;
    return true;
}

// count 0 means the event never ends. For example, hit 10 with count 3 covers packets 10, 11 and
// 12.
bool Generator::active(const EventState &state, std::int64_t packet) {
    return state.hit >= 0 && (state.event->count == 0 || packet - state.hit < state.event->count);
}

// What a faultless tag says for a model time: the PPS second's external label plus the
// fraction, as ns since 1970.
std::int64_t Generator::trueNanosAt(std::int64_t nanos) const {
    // The time is floored to a tic and then to a second. The leap table's label for that second is
    // then joined with the remaining nanoseconds. For example, model 2.5 s gives label(2) seconds
    // plus 0.5 s, plus the 1970 offset.
    const std::int64_t second = floorDiv(floorDiv(nanos, kNanosPerTic), kTicsPerSecond);
    return leaps_.label(second) * kNanosPerSecond + (nanos - second * kNanosPerSecond) +
           kEpoch1999Nanos;
}

ClockReading Generator::baseReading(std::int64_t tics, std::int64_t bootBase,
                                    std::int64_t bootStart) const {
    // sys counts tics since bootBase.
    const std::int64_t second = floorDiv(tics, kTicsPerSecond);
    ClockReading reading;
    reading.status.receiver = scenario_.digitizer.receiver;
    reading.sys = static_cast<std::uint64_t>(tics - bootBase);
    // The latest whole second must not come before the counter's start. For example, a restart at
    // 3.4 s and a reading at 3.9 s give second 3, which is earlier, so there is no pulse yet; at
    // 4.1 s the pulse of second 4 is used.
    if (second * kTicsPerSecond < bootStart) {
        // No PPS pulse since the counter started: nothing to tie the counter to yet.
        clearClock(reading.status, true);
        return reading;
    }
    reading.ext = static_cast<std::uint32_t>(leaps_.label(second));
    // The counter value at the pulse, measured from the same bootBase as sys.
    reading.pps = static_cast<std::uint64_t>(second * kTicsPerSecond - bootBase);
    reading.status.leapsec = leaps_.warning(second);
    return reading;
}

// Replaces the pulse with an earlier second's, leaving sys and status alone.
void Generator::useStalePulse(ClockReading &reading, std::int64_t second,
                              std::int64_t bootBase) const {
    reading.ext = static_cast<std::uint32_t>(leaps_.label(second));
    reading.pps = static_cast<std::uint64_t>(second * kTicsPerSecond - bootBase);
}

// Plans the channel's next packet if none is pending. Once the channel runs out of packets, it is
// marked finished and every held group is released. Calling this again while ready does nothing.
bool Generator::prepare(Channel &channel, std::string &error) {
    if (channel.ready || channel.finished) {
        return true;
    }
    const ChannelSpec &settings = *channel.settings;
    const std::int64_t packet = channel.nextPacket;
    PacketPlan &plan = channel.plan;
    if (channel.limitPackets >= 0 && packet >= channel.limitPackets) {
        channel.finished = true;
        return releaseHeld(channel, true, error);
    }
    std::int64_t sample = channel.nextSample;
    std::int64_t nanos = start_ + offsetOfSample(channel.interval, sample);
    plan.events.clear();
    // Gaps come first because they move the first sample that every later step uses. Several gaps
    // starting on the same packet add their skips. The packet index does not advance for a gap.
    for (EventState &state : channel.events) {
        if (state.event->kind == EventKind::Gap &&
            startsHere(state, channel, packet, nanos, nanos + kEpoch1999Nanos)) {
            const Event &event = *state.event;
            // The skip is counted in samples. seconds= is floored to whole samples but never below
            // 1. For example, at 1/100 s, 25,000,000 ns gives 2 samples and 1,000,000 ns gives 1.
            std::int64_t skip = event.gapSamples + event.gapPackets * settings.samplesPerPacket;
            if (event.gapNanos > 0) {
                const __int128 samples =
                    static_cast<__int128>(event.gapNanos) * channel.interval.denominator /
                    (static_cast<__int128>(channel.interval.numerator) * kNanosPerSecond);
                skip += std::max<std::int64_t>(1, static_cast<std::int64_t>(samples));
            }
            sample += skip;
            nanos = start_ + offsetOfSample(channel.interval, sample);
            appendTag(plan.events, "gap");
        }
    }
    // Checked after the gaps, so a gap can carry the channel past the scenario length.
    if (channel.limitPackets < 0 && nanos - start_ >= scenario_.lengthNanos) {
        channel.finished = true;
        return releaseHeld(channel, true, error);
    }
    plan.packetIndex = packet;
    plan.firstSample = sample;
    plan.nanos = nanos;
    const std::int64_t tics = floorDiv(nanos, kNanosPerTic);
    const std::int64_t second = floorDiv(tics, kTicsPerSecond);
    plan.trueNanos = trueNanosAt(nanos);
    // Time from first to last sample, truncated to tics. For example, 100 samples at 1/100 s span
    // 990,000,000 ns before division by kNanosPerTic.
    plan.spanTics = static_cast<std::uint64_t>(
        (offsetOfSample(channel.interval, sample + settings.samplesPerPacket - 1) -
         offsetOfSample(channel.interval, sample)) /
        kNanosPerTic);
    plan.factor = settings.factor;
    plan.multiplier = settings.multiplier;
    // The plan is reused between packets, so fields set by the last packet's events are cleared
    // before the overlay.
    plan.copies = 0;
    plan.copyField = TagField::None;
    plan.holdBy = 0;
    overlayEvents(channel, plan, tics);
    plan.samples.resize(static_cast<std::size_t>(settings.samplesPerPacket));
    // Samples are produced by sample index, so samples skipped by a gap are simply never produced.
    channel.signal.fill(sample, plan.samples);
    // Updated only after overlayEvents, so the ext-behind patterns compare with the previous
    // packet.
    channel.prevSecond = second;
    channel.hasPrev = true;
    channel.nextPacket = packet + 1;
    channel.nextSample = sample + settings.samplesPerPacket;
    channel.ready = true;
    return true;
}

// Builds plan.reading from the clock model and then lets the events change the reading, the rate
// fields, the copies and the hold.
void Generator::overlayEvents(Channel &channel, PacketPlan &plan, std::int64_t tics) {
    const std::int64_t packet = plan.packetIndex;
    const std::int64_t nanos = plan.nanos;
    const std::int64_t second = floorDiv(tics, kTicsPerSecond);
    // Reboots first: a restarted counter changes every later reading.
    for (EventState &state : channel.events) {
        const Event &event = *state.event;
        if (event.kind != EventKind::Reboot ||
            !startsHere(state, channel, packet, nanos, plan.trueNanos)) {
            continue;
        }
        // A packet position restarts the counter at this packet. A time position restarts it at
        // the event's own time. bootBase is set so the counter reads `restart` at that moment; for
        // example, restartAt 1000 with restart 50 gives bootBase 950.
        const std::int64_t restartAt = event.at.kind == Position::Kind::Packet
                                           ? tics
                                           : floorDiv(positionNanos(event.at), kNanosPerTic);
        channel.bootBase = restartAt - event.restart;
        channel.bootStart = restartAt;
        // Only the first channel to reach a channel-less reboot moves the global boot state used
        // by log records.
        if (event.channel.empty() && !globalRebootDone_[state.index]) {
            globalRebootDone_[state.index] = true;
            globalBootBase_ = channel.bootBase;
            globalBootStart_ = channel.bootStart;
        }
    }
    ClockReading &reading = plan.reading;
    // The reading is rebuilt for every packet from the current boot state, so an event's effect
    // ends when the event stops being active.
    reading = baseReading(tics, channel.bootBase, channel.bootStart);

    // The rest in a fixed order, whatever the order of the scenario: stale pulses, then offset
    // changes, then the reboot's empty tags, then single-field faults.
    constexpr std::array kOrder{EventKind::GpsOutage, EventKind::Reboot,    EventKind::OffsetJump,
                                EventKind::ExtBehind, EventKind::Status,    EventKind::TagChange,
                                EventKind::ZeroRate,  EventKind::Duplicate, EventKind::Reorder};
    for (EventKind kind : kOrder) {
        for (EventState &state : channel.events) {
            const Event &event = *state.event;
            if (event.kind != kind) {
                continue;
            }
            switch (kind) {
            // The pulse of the second in which the outage began is held for the whole outage and
            // moved back by event.tics. pps, avail and locked are cleared while init is kept.
            case EventKind::GpsOutage:
                if (startsHere(state, channel, packet, nanos, plan.trueNanos)) {
                    state.staleSecond = second;
                }
                if (active(state, packet)) {
                    useStalePulse(reading, state.staleSecond, channel.bootBase);
                    reading.pps -= static_cast<std::uint64_t>(event.tics);
                    clearClock(reading.status, false);
                    appendTag(plan.events, "gps-outage");
                }
                break;
            // Before the hit, a pre window repeats a stale pulse with every lock flag cleared. For
            // example, a reboot at packet 20 with pre 3 covers packets 17 to 19. From the hit on,
            // `down` packets carry zero ext and pps, for example packets 20 and 21 when down is 2.
            // The plain "reboot" tag appears only when down is 0.
            case EventKind::Reboot: {
                bool inPre = false;
                if (state.hit < 0 && event.pre > 0) {
                    if (event.at.kind == Position::Kind::Packet) {
                        inPre = packet >= event.at.packet - event.pre;
                    } else {
                        inPre = nanos >= positionNanos(event.at) - event.pre * channel.packetNanos;
                    }
                }
                if (inPre) {
                    if (!state.preStarted) {
                        state.preStarted = true;
                        state.staleSecond = second;
                    }
                    useStalePulse(reading, state.staleSecond, channel.bootBase);
                    clearClock(reading.status, true);
                    appendTag(plan.events, "reboot-pre");
                } else if (state.hit >= 0 && packet - state.hit < event.down) {
                    reading.ext = 0;
                    reading.pps = 0;
                    reading.status.leapsec = false;
                    clearClock(reading.status, true);
                    appendTag(plan.events, "reboot-down");
                } else if (state.hit == packet) {
                    appendTag(plan.events, "reboot");
                }
                break;
            }
            case EventKind::OffsetJump:
                startsHere(state, channel, packet, nanos, plan.trueNanos);
                if (active(state, packet)) {
                    reading.pps -= static_cast<std::uint64_t>(event.tics);
                    appendTag(plan.events, "offset-jump");
                }
                break;
            case EventKind::ExtBehind: {
                // Pattern 'a' may start only on a packet whose second follows the previous
                // packet's second. Pattern 'b' may start only on one in the same second. Any other
                // pattern may start anywhere. Once started, the event runs for its count whatever
                // the pattern.
                const bool newSecond = channel.hasPrev && second == channel.prevSecond + 1;
                const bool sameSecond = channel.hasPrev && second == channel.prevSecond;
                const bool fits = event.pattern == 'a'   ? newSecond
                                  : event.pattern == 'b' ? sameSecond
                                                         : true;
                if (fits) {
                    startsHere(state, channel, packet, nanos, plan.trueNanos);
                }
                if (active(state, packet)) {
                    reading.ext -= 1;
                    appendTag(plan.events, "ext-behind");
                }
                break;
            }
            // Set bits are applied before clear bits, so a flag named in both ends up cleared. A
            // receiver of -1 leaves the receiver field unchanged.
            case EventKind::Status:
                startsHere(state, channel, packet, nanos, plan.trueNanos);
                if (active(state, packet)) {
                    applyBits(reading.status, event.setBits, true);
                    applyBits(reading.status, event.clearBits, false);
                    if (event.receiver >= 0) {
                        reading.status.receiver = static_cast<std::uint8_t>(event.receiver);
                    }
                    appendTag(plan.events, "status");
                }
                break;
            // The deltas are added as unsigned values, so negative deltas subtract modulo the
            // field width.
            case EventKind::TagChange:
                startsHere(state, channel, packet, nanos, plan.trueNanos);
                if (active(state, packet)) {
                    reading.ext += static_cast<std::uint32_t>(event.extDelta);
                    reading.sys += static_cast<std::uint64_t>(event.sysDelta);
                    reading.pps += static_cast<std::uint64_t>(event.ppsDelta);
                    appendTag(plan.events, "tag");
                }
                break;
            // Only the rate written to the packet changes; the sample times were already fixed by
            // the real interval. Any field other than Multiplier zeroes the factor.
            case EventKind::ZeroRate:
                startsHere(state, channel, packet, nanos, plan.trueNanos);
                if (active(state, packet)) {
                    if (event.field == TagField::Multiplier) {
                        plan.multiplier = 0;
                    } else {
                        plan.factor = 0;
                    }
                    appendTag(plan.events, "zero-rate");
                }
                break;
            // When more than one duplicate event is active, the last in scenario order sets the
            // copies.
            case EventKind::Duplicate:
                startsHere(state, channel, packet, nanos, plan.trueNanos);
                if (active(state, packet)) {
                    plan.copies = event.copies;
                    plan.copyField = event.field;
                    plan.copyDelta = event.delta;
                    appendTag(plan.events, "dup");
                }
                break;
            // Only the starting packet is held; count does not repeat the hold.
            case EventKind::Reorder:
                if (startsHere(state, channel, packet, nanos, plan.trueNanos)) {
                    plan.holdBy = event.by;
                    appendTag(plan.events, "reorder");
                }
                break;
            default:
                break;
            }
        }
    }
}

// Station and network are cut to 4 and 2 characters. A one-character source is padded with a
// space. The end tag equals the begin tag unless the caller replaces it.
CommonHeader Generator::headerFor(const ClockReading &reading, std::uint32_t seqno,
                                  std::uint32_t tstamp) const {
    const DigitizerSpec &digitizer = scenario_.digitizer;
    CommonHeader header;
    header.subformat = digitizer.subformat;
    header.boxid = digitizer.boxid;
    header.serialno = digitizer.serialno;
    std::memcpy(header.station, digitizer.station.data(),
                std::min<std::size_t>(4, digitizer.station.size()));
    std::memcpy(header.network, digitizer.network.data(),
                std::min<std::size_t>(2, digitizer.network.size()));
    header.hasSource = !digitizer.source.empty();
    if (header.hasSource) {
        header.source[0] = digitizer.source[0];
        header.source[1] = digitizer.source.size() > 1 ? digitizer.source[1] : ' ';
    }
    header.begin = makeTag(family_, reading);
    header.end = header.begin;
    header.seqno = seqno;
    header.tstamp = tstamp;
    header.origseqno = digitizer.origSeqnoBase + seqno;
    return header;
}

bool Generator::encodeTs(const Channel &channel, const PacketPlan &plan,
                         const ClockReading &reading, std::uint32_t seqno,
                         std::vector<std::uint8_t> &bytes, RecordInfo &info, std::string &error) {
    const ChannelSpec &settings = *channel.settings;
    // The report time is taken from the last sample's true time, in whole seconds, plus the
    // configured latency.
    const std::int64_t lastSampleNanos =
        plan.trueNanos + static_cast<std::int64_t>(plan.spanTics) * kNanosPerTic;
    const auto tstamp = static_cast<std::uint32_t>(
        (lastSampleNanos - kEpoch1999Nanos) / kNanosPerSecond + scenario_.digitizer.latencySeconds);
    CommonHeader header = headerFor(reading, seqno, tstamp);
    // In subformat 0 the end tag is the begin reading with the counter advanced across the
    // packet's span.
    if (header.subformat == 0) {
        ClockReading last = reading;
        last.sys += plan.spanTics;
        header.end = makeTag(family_, last);
    }
    TsBody body;
    // The name is copied without a terminator; setUpChannel keeps it to 1 to 6 bytes.
    std::memcpy(body.stream, settings.name.data(), settings.name.size());
    body.descriptor = channel.descriptor;
    body.gain = settings.gain;
    body.factor = plan.factor;
    body.multiplier = plan.multiplier;
    body.type = settings.type;
    body.samples = plan.samples;
    body.unusedBytes = settings.unusedBytes;
    bytes.clear();
    if (!encodeTsPacket(header, body, bytes, error)) {
        // The encoder's message is prefixed with the channel and natural packet index.
        error = "channel \"" + settings.name + "\" packet " + std::to_string(plan.packetIndex) +
                ": " + error;
        return false;
    }
    info = RecordInfo{};
    info.kind = RecordKind::TimeSeries;
    info.channel = channel.index;
    info.channelName = settings.name;
    info.packetIndex = plan.packetIndex;
    describeHeader(header, reading, info);
    info.factor = plan.factor;
    info.multiplier = plan.multiplier;
    info.nsint = sampleIntervalNanos(plan.factor, plan.multiplier);
    info.nsamp = static_cast<int>(plan.samples.size());
    // Subformat 0 reads the end from its end tag. Other subformats compute it from the begin tag,
    // the nominal interval and the sample count.
    info.end = header.subformat == 0 ? tagBeginTime(header.end)
                                     : packetEndTime(header.begin, info.nsint, info.nsamp);
    info.trueNanos = plan.trueNanos;
    info.type = settings.type;
    info.firstSample = plan.firstSample;
    return true;
}

// Encodes the prepared packet with its copies, then writes the group or holds it back, and finally
// releases any groups due after this packet.
bool Generator::take(Channel &channel, std::string &error) {
    PacketPlan &plan = channel.plan;
    // One sequence number per natural packet; every copy repeats it.
    const std::uint32_t seqno = nextSeqno_++;
    const std::size_t groupSize = 1 + static_cast<std::size_t>(plan.copies);
    // The buffer only grows, so earlier encodings' storage is reused.
    channel.group.resize(std::max(channel.group.size(), groupSize));
    for (std::size_t copy = 0; copy < groupSize; ++copy) {
        Emission &emission = channel.group[copy];
        // With no field named, copies are byte-for-byte repeats of the original. Otherwise each
        // copy is re-encoded with the same delta; the deltas do not accumulate.
        if (copy > 0 && plan.copyField == TagField::None) {
            emission.bytes = channel.group[0].bytes;
            emission.info = channel.group[0].info;
        } else {
            ClockReading reading = plan.reading;
            if (copy > 0) {
                const auto delta = static_cast<std::uint64_t>(plan.copyDelta);
                switch (plan.copyField) {
                case TagField::Ext:
                    reading.ext += static_cast<std::uint32_t>(delta);
                    break;
                case TagField::Sys:
                    reading.sys += delta;
                    break;
                case TagField::Pps:
                    reading.pps += delta;
                    break;
                case TagField::Status:
                    // XORs the delta into the status word, so delta 1 flips only bit 0.
                    reading.status = merlStatusFromWord(static_cast<std::uint16_t>(
                        merlStatusWord(reading.status) ^ static_cast<std::uint16_t>(delta)));
                    break;
                default:
                    break;
                }
            }
            if (!encodeTs(channel, plan, reading, seqno, emission.bytes, emission.info, error)) {
                return false;
            }
        }
        // Copy 0 is the original.
        emission.info.copy = static_cast<int>(copy);
    }
    lastTsNanos_ = std::max(lastTsNanos_, plan.nanos);
    ++tsTaken_;
    channel.ready = false;
    // group is reused by the next packet, so a held group takes its own copies of the emissions,
    // samples and events; the reports' views are pointed at these only on release.
    if (plan.holdBy > 0) {
        HeldGroup held;
        held.releaseAfter = plan.packetIndex + plan.holdBy;
        held.samples = plan.samples;
        held.events = plan.events;
        appendTag(held.events, "delayed");
        held.emissions.assign(channel.group.begin(),
                              channel.group.begin() + static_cast<std::ptrdiff_t>(groupSize));
        channel.held.push_back(std::move(held));
    } else {
        // These views point into the plan, which stays unchanged until the channel's next prepare,
        // after the records are written.
        for (std::size_t copy = 0; copy < groupSize; ++copy) {
            channel.group[copy].info.samples = plan.samples;
            channel.group[copy].info.events = plan.events;
        }
        std::span<Emission> group(channel.group.data(), groupSize);
        for (Emission &emission : group) {
            if (!emit(emission.info, emission.bytes, error)) {
                return false;
            }
        }
    }
    // For example, a reorder at packet 5 with by 2 writes packets 6 and 7 and then 5.
    return releaseHeld(channel, false, error);
}

// Writes every group due after the packet just taken, or all groups when `all` is set, in the
// order they were held. nextPacket was already advanced by prepare, so nextPacket - 1 is the last
// packet taken.
bool Generator::releaseHeld(Channel &channel, bool all, std::string &error) {
    const std::int64_t lastTaken = channel.nextPacket - 1;
    for (std::size_t i = 0; i < channel.held.size();) {
        HeldGroup &held = channel.held[i];
        if (!all && held.releaseAfter != lastTaken) {
            ++i;
            continue;
        }
        for (Emission &emission : held.emissions) {
            emission.info.samples = held.samples;
            emission.info.events = held.events;
            emission.info.delayed = true;
            if (!emit(emission.info, emission.bytes, error)) {
                return false;
            }
        }
        // Erasing shifts the next group into slot i, so i is not advanced.
        channel.held.erase(channel.held.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
}

// Numbers the record and records its byte offset before writing. The byte count advances only
// after a successful write. The views in info point at buffers the generator reuses, so a callback
// that keeps a record must copy it, as OwnedRecord does.
bool Generator::emit(RecordInfo &info, std::span<const std::uint8_t> bytes, std::string &error) {
    info.recordIndex = recordCount_++;
    info.byteOffset = byteCount_;
    info.bytes = bytes;
    if (!sink_.write(bytes)) {
        error = "writing the stream: " + sink_.lastError();
        return false;
    }
    byteCount_ += bytes.size();
    if (onRecord_) {
        onRecord_(info);
    }
    return true;
}

// Writes one log, config or OSK record at model time `nanos`, then reschedules it or marks it
// done.
bool Generator::emitAux(AuxState &aux, std::int64_t nanos, std::string &error) {
    const AuxRecordSpec &settings = *aux.settings;
    RecordInfo info;
    auxBytes_.clear();
    const std::int64_t tics = floorDiv(nanos, kNanosPerTic);
    info.trueNanos = trueNanosAt(nanos);
    // OSK records get no common header and use no sequence number.
    if (settings.kind == AuxRecordSpec::Kind::OskLog) {
        encodeOskLog(settings.text, auxBytes_);
        info.kind = RecordKind::OskLog;
        info.text = settings.text;
    } else {
        // These records take the shared sequence numbers and the global boot state, since they
        // belong to no channel.
        const ClockReading reading = baseReading(tics, globalBootBase_, globalBootStart_);
        const std::uint32_t seqno = nextSeqno_++;
        const auto tstamp =
            static_cast<std::uint32_t>((info.trueNanos - kEpoch1999Nanos) / kNanosPerSecond +
                                       scenario_.digitizer.latencySeconds);
        const CommonHeader header = headerFor(reading, seqno, tstamp);
        bool ok;
        if (settings.kind == AuxRecordSpec::Kind::LogMessage) {
            info.kind = RecordKind::LogMessage;
            info.text = settings.text;
            ok = encodeLmPacket(header, settings.text, auxBytes_, error, settings.terminated);
        } else {
            info.kind = RecordKind::Config;
            std::vector<std::uint8_t> data;
            if (settings.bytes >= 0) {
                data.resize(static_cast<std::size_t>(settings.bytes));
                // Filler bytes follow (i * 31 + config number) & 0xFF; for example, byte 2 of
                // config record 1 is 63.
                for (std::size_t i = 0; i < data.size(); ++i) {
                    data[i] = static_cast<std::uint8_t>((i * 31 + nextCfSeqno_) & 0xFF);
                }
            } else {
                data.assign(settings.text.begin(), settings.text.end());
                info.text = settings.text;
            }
            ok = encodeCfPacket(header, nextCfSeqno_++, settings.done, data, auxBytes_, error);
        }
        if (!ok) {
            error = "log record on scenario line " + std::to_string(settings.line) + ": " + error;
            return false;
        }
        describeHeader(header, reading, info);
        // These records carry no samples, so they end where they begin.
        info.end = info.beg;
    }
    // The schedule is updated before writing; a repeating record keeps its step whatever time it
    // was written at.
    if (settings.everyNanos > 0) {
        aux.nextNanos += settings.everyNanos;
    } else {
        aux.done = true;
    }
    return emit(info, auxBytes_, error);
}

// Each round prepares every channel and picks the earliest packet; on equal times the lower
// channel index wins. A log record that is due no later than that packet is written first, one per
// round. The loop ends when no packet is ready and no record is due.
bool Generator::run(std::string &error) {
    if (!setUp(error)) {
        return false;
    }
    for (;;) {
        Channel *next = nullptr;
        for (Channel &channel : channels_) {
            if (!prepare(channel, error)) {
                return false;
            }
            if (channel.ready && (next == nullptr || channel.plan.nanos < next->plan.nanos)) {
                next = &channel;
            }
        }
        AuxState *due = nullptr;
        std::int64_t dueNanos = 0;
        for (AuxState &aux : aux_) {
            if (aux.done) {
                continue;
            }
            std::int64_t when;
            // A packet position is due once at.packet packets have been taken. For example, 0
            // means before the first packet and 3 means after the third. When the data has ended,
            // every remaining one is due at the last packet's time.
            if (aux.settings->at.kind == Position::Kind::Packet) {
                // Due before the at.packet-th time-series packet, or at the end.
                if (next != nullptr && aux.settings->at.packet > tsTaken_) {
                    continue;
                }
                when = next != nullptr ? next->plan.nanos : lastTsNanos_;
            } else {
                // A time position is due when it is not after the next packet, so a tie goes to
                // the log record. After the data ends, one-off records still appear at their own
                // time.
                when = aux.nextNanos;
                if (next != nullptr && when > next->plan.nanos) {
                    continue;
                }
                if (next == nullptr && aux.settings->everyNanos > 0 && when > lastTsNanos_) {
                    aux.done = true; // repeated records stop with the data
                    continue;
                }
            }
            // The earliest due record wins; on equal times the lower index wins.
            if (due == nullptr || when < dueNanos) {
                due = &aux;
                dueNanos = when;
            }
        }
        if (due != nullptr) {
            if (!emitAux(*due, dueNanos, error)) {
                return false;
            }
            continue;
        }
        if (next == nullptr) {
            break;
        }
        if (!take(*next, error)) {
            return false;
        }
    }
    // A leap second counts as applied if the data reached at least one second before it. Every
    // other event must have hit at least one packet, or the run fails without closing the sink.
    for (std::size_t i = 0; i < scenario_.events.size(); ++i) {
        const Event &event = scenario_.events[i];
        if (event.kind == EventKind::LeapSecond) {
            applied_[i] = lastTsNanos_ >= event.at.nanos - kEpoch1999Nanos - kNanosPerSecond;
        }
        if (!applied_[i]) {
            error = eventName(event, i) + ": hit no packet";
            return false;
        }
    }
    if (!sink_.close()) {
        error = "closing the stream: " + sink_.lastError();
        return false;
    }
    return true;
}

} // namespace

// These names match the tags added to each packet's event list.
std::string_view eventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Gap:
        return "gap";
    case EventKind::Duplicate:
        return "dup";
    case EventKind::Reorder:
        return "reorder";
    case EventKind::Reboot:
        return "reboot";
    case EventKind::ExtBehind:
        return "ext-behind";
    case EventKind::OffsetJump:
        return "offset-jump";
    case EventKind::GpsOutage:
        return "gps-outage";
    case EventKind::LeapSecond:
        return "leap-second";
    case EventKind::ZeroRate:
        return "zero-rate";
    case EventKind::Status:
        return "status";
    case EventKind::TagChange:
        return "tag";
    }
    return "?";
}

std::string_view recordKindName(RecordKind kind) {
    switch (kind) {
    case RecordKind::TimeSeries:
        return "TS";
    case RecordKind::LogMessage:
        return "LM";
    case RecordKind::Config:
        return "CF";
    case RecordKind::OskLog:
        return "OSK";
    }
    return "?";
}

// Builds a fresh Generator for each call.
bool generate(const Scenario &scenario, Sink &sink, const RecordCallback &onRecord,
              std::string &error) {
    Generator generator(scenario, sink, onRecord);
    return generator.run(error);
}

// Copies every buffer the report's views point to into storage owned here, then repoints the
// views.
OwnedRecord::OwnedRecord(const RecordInfo &record)
    : info(record), bytes(record.bytes.begin(), record.bytes.end()),
      samples(record.samples.begin(), record.samples.end()), channelName(record.channelName),
      text(record.text), events(record.events) {
    rebind();
}

OwnedRecord::OwnedRecord(const OwnedRecord &other)
    : info(other.info), bytes(other.bytes), samples(other.samples), channelName(other.channelName),
      text(other.text), events(other.events) {
    rebind();
}

// After a move the views must be rebuilt, because a short string's characters can live inside the
// moved-from object.
OwnedRecord::OwnedRecord(OwnedRecord &&other) noexcept
    : info(other.info), bytes(std::move(other.bytes)), samples(std::move(other.samples)),
      channelName(std::move(other.channelName)), text(std::move(other.text)),
      events(std::move(other.events)) {
    rebind();
}

// Self-assignment is skipped, so the members are never replaced by themselves.
OwnedRecord &OwnedRecord::operator=(const OwnedRecord &other) {
    if (this != &other) {
        info = other.info;
        bytes = other.bytes;
        samples = other.samples;
        channelName = other.channelName;
        text = other.text;
        events = other.events;
        rebind();
    }
    return *this;
}

OwnedRecord &OwnedRecord::operator=(OwnedRecord &&other) noexcept {
    if (this != &other) {
        info = other.info;
        bytes = std::move(other.bytes);
        samples = std::move(other.samples);
        channelName = std::move(other.channelName);
        text = std::move(other.text);
        events = std::move(other.events);
        rebind();
    }
    return *this;
}

// Must run after any change to the owned members, or the views in info keep pointing at old
// buffers.
void OwnedRecord::rebind() {
    info.bytes = bytes;
    info.samples = samples;
    info.channelName = channelName;
    info.text = text;
    info.events = events;
}

// records is cleared first. stream is set from the sink even when generation fails, so the bytes
// written before the error are kept.
bool generateToMemory(const Scenario &scenario, std::vector<std::uint8_t> &stream,
                      std::vector<OwnedRecord> &records, std::string &error) {
    MemorySink sink;
    records.clear();
    const bool ok = generate(
        scenario, sink, [&records](const RecordInfo &info) { records.emplace_back(info); }, error);
    stream = sink.bytes();
    return ok;
}

} // namespace nuv10synth
