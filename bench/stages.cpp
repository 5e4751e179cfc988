// The converter's stages in samples per second: framing and decoding of
// packets, accumulation into a channel's timeseries, and packing through the
// kit. Streams come from the synthetic writer, as in the tests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <search.h>
#include <string>
#include <vector>

#include "channels.h"
#include "kit.h"
#include "nuv10.h"
#include "synth.h"

namespace {

// One channel of int32 samples at 100 samples/s, 250 samples a packet: the
// largest share of a day's samples.
const std::vector<std::uint8_t> &stream() {
    // Built once on first call and kept for the process; if generation fails the run exits, since
    // no stage can be measured without a stream.
    static const std::vector<std::uint8_t> bytes = [] {
        nuv10synth::Scenario scenario;
        scenario.packets = 4000;
        nuv10synth::ChannelSpec channel;
        channel.name = "HHZ";
        channel.factor = 100;
        channel.multiplier = 1;
        channel.samplesPerPacket = 250;
        scenario.channels = {channel};
        std::vector<std::uint8_t> out;
        std::vector<nuv10synth::OwnedRecord> records;
        std::string error;
        if (!nuv10synth::generateToMemory(scenario, out, records, error)) {
            std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
            std::exit(1);
        }
        return out;
    }();
    return bytes;
}

// Every packet of the stream, decoded.
const std::vector<NUV10_TS> &packets() {
    // Decoded once from stream(), so later benchmarks start their timing without framing cost.
    // Only records that are time-series packets and unpack successfully are kept.
    static const std::vector<NUV10_TS> decoded = [] {
        std::vector<NUV10_TS> all;
        const auto &bytes = stream();
        // fmemopen takes a non-const buffer, but in "rb" mode the stream only reads the bytes.
        FILE *fp = fmemopen(const_cast<std::uint8_t *>(bytes.data()), bytes.size(), "rb");
        std::vector<UINT8> buffer(16384);
        int type = 0;
        // Reading stops at the first return of zero or less, whether that is the end of the stream
        // or a framing error.
        while (nuv10ReadRecord(fp, buffer.data(), 16384, &type, FALSE) > 0) {
            NUV10_TS ts;
            if (type == NUV10_TYPE_TS && nuv10UnpackTS(buffer.data(), &ts)) {
                all.push_back(ts);
            }
        }
        std::fclose(fp);
        return all;
    }();
    return decoded;
}

// Totals the sample counts in the packet headers, giving the work one pass over all packets
// represents.
long samplesIn(const std::vector<NUV10_TS> &all) {
    long total = 0;
    for (const NUV10_TS &ts : all) {
        total += ts.hdr.nsamp;
    }
    return total;
}

// Each iteration reopens the stream and frames and unpacks it from the start. samples grows over
// every iteration, so kIsRate divides the grand total by the elapsed time to report samples per
// second.
void FramingAndDecoding(benchmark::State &state) {
    const auto &bytes = stream();
    std::vector<UINT8> buffer(16384);
    // Static keeps the decoded packet out of the stack frame. It is reused for every record.
    static NUV10_TS ts;
    long samples = 0;
    for (auto _ : state) {
        FILE *fp = fmemopen(const_cast<std::uint8_t *>(bytes.data()), bytes.size(), "rb");
        int type = 0;
        while (nuv10ReadRecord(fp, buffer.data(), 16384, &type, FALSE) > 0) {
            if (nuv10UnpackTS(buffer.data(), &ts)) {
                samples += ts.hdr.nsamp;
            }
        }
        std::fclose(fp);
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(FramingAndDecoding)->Unit(benchmark::kMillisecond);

// A channel of the converter's table, made as the map file would make it.
int channelForBenchmark(const NUV10_TS &first) {
    // Set up only on the first call: the hash table, the channel entry and the library
    // initialisation happen once per process, and later calls return the same index.
    static int index = -1;
    if (index < 0) {
        hcreate(PAKVERT_HASH_SIZE);
        index = pakvert_hash_new(first.hdr.cname, "BNCH.XX.HHZ.00");
        NUV10_TSHDR hdr = first.hdr;
        pakvert_hash_update(&hdr);
        init_qlib2(1);
    }
    return index;
}

void Accumulation(benchmark::State &state) {
    const auto &all = packets();
    const int i = channelForBenchmark(all.front());
    NUV10_TSHDR first = all.front().hdr;
    for (auto _ : state) {
        // Resetting from the first packet's header before each pass makes every iteration
        // accumulate the same packets from the same starting state.
        pakvert_reset_timeseries(i, &first, TRUE, TRUE);
        for (const NUV10_TS &ts : all) {
            pakvert_pkt_add(i, ts, 0.0, TRUE);
        }
        // Keeps the accumulated output count observed, so the adds are not optimised away.
        benchmark::DoNotOptimize(h[i].nout);
    }
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(samplesIn(all) * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Accumulation)->Unit(benchmark::kMillisecond);

void PackingSteim2(benchmark::State &state) {
    const auto &all = packets();
    // All samples are gathered into one buffer outside the timed loop, read as int32 to match the
    // stream's sample type.
    std::vector<int> samples;
    for (const NUV10_TS &ts : all) {
        samples.insert(samples.end(), ts.data.int32, ts.data.int32 + ts.hdr.nsamp);
    }
    init_qlib2(1);
    DATA_HDR *hdr = new_data_hdr();
    std::strcpy(hdr->station_id, "BNCH");
    std::strcpy(hdr->network_id, "XX");
    std::strcpy(hdr->channel_id, "HHZ");
    std::strcpy(hdr->location_id, "00");
    hdr->sample_rate = 100;
    hdr->sample_rate_mult = 1;
    hdr->data_type = STEIM2;
    hdr->blksize = 4096;
    hdr->hdr_wordorder = SEED_BIG_ENDIAN;
    hdr->data_wordorder = SEED_BIG_ENDIAN;
    hdr->record_type = 'D';
    hdr->begtime = nepoch_to_int(all.front().hdr.cmn.beg);
    for (auto _ : state) {
        // Reset on every pass, so each iteration packs from the same starting state.
        hdr->xm1 = 0;
        int nblocks = 0;
        int npacked = 0;
        char *records = nullptr;
        if (ms_pack2_data(hdr, nullptr, static_cast<int>(samples.size()), samples.data(),
                          &nblocks, &npacked, &records, 0, nullptr) != 0) {
            state.SkipWithError("packing failed");
        }
        // The packer allocates the records. They are released each pass, so memory does not grow
        // across iterations.
        std::free(records);
        benchmark::DoNotOptimize(nblocks);
    }
    free_data_hdr(hdr);
    // Every iteration packs all samples, so the total is the sample count times the iteration
    // count.
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(samples.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PackingSteim2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
