// Internals shared by the generator's units: the digitizer clock model (clock.cpp) and the
// seeded sample source (signal.cpp).
#ifndef NUV10SYNTH_MODEL_H
#define NUV10SYNTH_MODEL_H

#include "synth.h"

#include <cstdint>
#include <span>
#include <vector>

namespace nuv10synth {

inline std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

// Inserted or removed leap seconds, in the order they happen. Times inside the model run on a
// continuous count of seconds since 1999 that equals UTC (without leap seconds) up to the first
// leap second; `label` turns a PPS second of that count into the external second a receiver
// reports for it.
class LeapTable {
  public:
    // utcSecond: seconds since 1999 of the instant right after the leap second.
    void add(std::int64_t utcSecond, int sign, std::int64_t warnSeconds);
    std::int64_t label(std::int64_t second) const;
    // True while the leap-second warning is up for this PPS second.
    bool warning(std::int64_t second) const;

  private:
    struct Leap {
        std::int64_t utcSecond;
        int sign;
        std::int64_t warnSeconds;
    };
    std::vector<Leap> leaps_;
};

// Merl model values of one tag: what a Merl digitizer writes; other families are derived.
struct ClockReading {
    std::uint32_t ext = 0;
    std::uint64_t sys = 0;
    std::uint64_t pps = 0;
    ClockStatus status;
};

// The tag of `family` that stands for a reading.
TimeTag makeTag(TagFamily family, const ClockReading &reading);

// Deterministic seismic-like samples of one channel: a mean-reverting random walk plus noise.
class SignalSource {
  public:
    SignalSource(std::uint64_t seed, const ChannelSpec &settings);
    // Fills out with the samples starting at sampleIndex (values already in the type's range).
    void fill(std::int64_t sampleIndex, std::span<double> out);

  private:
    double uniform();
    double gaussian();

    std::uint64_t state_;
    SampleType type_;
    double amplitude_;
    bool limits_;
    bool ramp_;
    double walk_ = 0;
};

} // namespace nuv10synth

#endif // NUV10SYNTH_MODEL_H
