// Seeded samples. Only integer arithmetic and the basic floating operations are used, so the
// same seed gives the same samples on every platform.
#include "model.h"

#include <cmath>

namespace nuv10synth {

namespace {

std::uint64_t splitmix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double defaultAmplitude(SampleType type) {
    switch (type) {
    case SampleType::Int32:
        return 5000;
    case SampleType::Int16:
        return 1000;
    case SampleType::Int8:
        return 30;
    case SampleType::Real64:
    case SampleType::Real32:
        return 1.0;
    }
    return 1.0;
}

// A sample index folded into the integer type's range, so ramps wrap instead of clipping.
double wrapIntoType(std::int64_t value, SampleType type) {
    switch (type) {
    case SampleType::Int32:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    case SampleType::Int16:
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
    case SampleType::Int8:
        return static_cast<std::int8_t>(static_cast<std::uint8_t>(value));
    case SampleType::Real64:
    case SampleType::Real32:
        return static_cast<double>(value);
    }
    return 0;
}

} // namespace

SignalSource::SignalSource(std::uint64_t seed, const ChannelSpec &settings)
    : state_(seed), type_(settings.type),
      amplitude_(settings.amplitude > 0 ? settings.amplitude : defaultAmplitude(settings.type)),
      limits_(settings.limits), ramp_(settings.ramp) {
    // Mix the channel name in so that channels of one seed differ.
    for (char c : settings.name) {
        state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    splitmix(state_);
}

double SignalSource::uniform() {
    return static_cast<double>(splitmix(state_) >> 11) * (1.0 / 9007199254740992.0);
}

double SignalSource::gaussian() {
    // Irwin-Hall: the sum of four uniforms, centred and scaled to unit variance.
    const double sum = uniform() + uniform() + uniform() + uniform();
    return (sum - 2.0) * 1.7320508075688772;
}

void SignalSource::fill(std::int64_t sampleIndex, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        double value;
        if (ramp_) {
            value = wrapIntoType(sampleIndex + static_cast<std::int64_t>(i), type_);
        } else {
            // Reverting by 0.5 % per sample keeps the walk near +-amplitude.
            walk_ = walk_ * 0.995 + 0.1 * amplitude_ * gaussian();
            value = walk_ + 0.05 * amplitude_ * gaussian();
        }
        out[i] = clampSample(value, type_);
    }
    if (limits_) {
        if (!out.empty()) {
            out[0] = sampleTypeMax(type_);
        }
        if (out.size() > 1) {
            out[1] = sampleTypeMin(type_);
        }
    }
}

} // namespace nuv10synth
