// The kinds of sample a channel buffers. A packet's NUV10 sample type decides
// the channel's buffer member, the SEED encoding its records are packed in,
// the bytes of one buffered sample and libmseed's letter for the samples of a
// decoded record; every choice over a sample type or an encoding reads these
// tables. Private to the converter.
#ifndef PAKVERT_SAMPLES_H
#define PAKVERT_SAMPLES_H

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "channels.h"

enum class SampleBuffer { Integers, Doubles, Floats };

// The one place that picks a buffer member: calls `visit` with a reference to
// the member `buffer` names (a pointer to int, double or float).
template <typename Buffers, typename Visit>
constexpr decltype(auto) withBuffer(Buffers &databuf, SampleBuffer buffer, Visit &&visit) {
    switch (buffer) {
    case SampleBuffer::Doubles:
        return visit(databuf.p_double);
    case SampleBuffer::Floats:
        return visit(databuf.p_float);
    case SampleBuffer::Integers:
        break;
    }
    return visit(databuf.p_int);
}

struct SampleKind {
    SampleBuffer buffer;
    int encoding;            // SEED encoding of the records
    std::size_t elementSize; // bytes of one buffered sample
    char libmseedType;       // libmseed's sampletype of a decoded record's samples
    const char *name;        // the buffer, in messages
};

// In the order of SampleBuffer.
inline constexpr SampleKind SampleKinds[] = {
    {SampleBuffer::Integers, STEIM2, sizeof(int), 'i', "integer"},
    {SampleBuffer::Doubles, IEEE_FP_DP, sizeof(double), 'd', "double"},
    {SampleBuffer::Floats, IEEE_FP_SP, sizeof(float), 'f', "float"},
};

// How a NUV10 sample type goes into its buffer: all integer types widen to int.
struct SampleType {
    int nuv10Type;
    SampleBuffer buffer;
    // Copies `count` samples of the packet's store to `target`, a place in the buffer.
    void (*copy)(const NUV10_TSDAT &data, int count, void *target);
};

template <auto Store, typename Element>
void copySamples(const NUV10_TSDAT &data, int count, void *target) {
    std::copy_n(data.*Store, count, static_cast<Element *>(target));
}

inline constexpr SampleType SampleTypes[] = {
    {NUV10_DATA_INT32, SampleBuffer::Integers, copySamples<&NUV10_TSDAT::int32, int>},
    {NUV10_DATA_INT16, SampleBuffer::Integers, copySamples<&NUV10_TSDAT::int16, int>},
    {NUV10_DATA_INT8, SampleBuffer::Integers, copySamples<&NUV10_TSDAT::int8, int>},
    {NUV10_DATA_REAL64, SampleBuffer::Doubles, copySamples<&NUV10_TSDAT::real64, double>},
    {NUV10_DATA_REAL32, SampleBuffer::Floats, copySamples<&NUV10_TSDAT::real32, float>},
};

constexpr const SampleKind &kindOf(SampleBuffer buffer) {
    return SampleKinds[static_cast<int>(buffer)];
}

// The entry of a NUV10 sample type; null for a type the converter cannot hold.
constexpr const SampleType *sampleTypeOf(int nuv10Type) {
    for (const SampleType &type : SampleTypes) {
        if (type.nuv10Type == nuv10Type) {
            return &type;
        }
    }
    return nullptr;
}

// The kind whose records have SEED encoding `encoding`; null for one the
// converter never packs.
constexpr const SampleKind *kindOfEncoding(int encoding) {
    for (const SampleKind &kind : SampleKinds) {
        if (kind.encoding == encoding) {
            return &kind;
        }
    }
    return nullptr;
}

// Each row sits at its buffer's place, and states the size of that member's elements.
static_assert(
    [] {
        decltype(hash_info::databuf) none{};
        for (int k = 0; k < static_cast<int>(std::size(SampleKinds)); ++k) {
            const SampleKind &kind = SampleKinds[k];
            const std::size_t bytes =
                withBuffer(none, kind.buffer, [](auto &member) { return sizeof(*member); });
            if (static_cast<int>(kind.buffer) != k || kind.elementSize != bytes) {
                return false;
            }
        }
        return true;
    }(),
    "a sample kind's row does not match its buffer member");

#endif
