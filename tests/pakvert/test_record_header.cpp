// The list of header fields a continuing write compares before it takes an
// earlier copy's records over: every field that changes the records' bytes
// must be in it, or records of another header would be taken over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "continuing.h"

namespace {

struct HeaderDeleter {
    void operator()(DATA_HDR *hdr) const { free_data_hdr(hdr); }
};
using Header = std::unique_ptr<DATA_HDR, HeaderDeleter>;

Header makeHeader() {
    set_hdr_wordorder(SEED_BIG_ENDIAN);
    set_data_wordorder(SEED_BIG_ENDIAN);
    set_record_type('D');
    Header hdr(new_data_hdr());
    std::strcpy(hdr->station_id, "ABC");
    std::strcpy(hdr->network_id, "XX");
    std::strcpy(hdr->channel_id, "BHZ");
    std::strcpy(hdr->location_id, "00");
    hdr->data_type = STEIM2;
    hdr->blksize = 512;
    hdr->sample_rate = 40;
    hdr->sample_rate_mult = 1;
    hdr->begtime = hdr->hdrtime = nepoch_to_int(1709251200.25);
    hdr->first_data = 64;
    hdr->timing_quality = 100;
    return hdr;
}

// The records of `hdr` for a fixed stretch of samples, with their sequence
// numbers blanked; empty when they cannot be packed.
std::vector<char> recordsOf(DATA_HDR hdr) {
    std::vector<int> samples(700);
    for (size_t k = 0; k < samples.size(); ++k) {
        samples[k] = static_cast<int>((k * 7919) % 2001) - 1000;
    }
    hdr.pblockettes = nullptr;
    hdr.num_blockettes = 0;
    int blocks = 0;
    int packed = 0;
    char *records = nullptr;
    if (ms_pack2_data(&hdr, nullptr, static_cast<int>(samples.size()), samples.data(), &blocks,
                      &packed, &records, 0, nullptr) != 0) {
        std::free(records);
        return {};
    }
    std::vector<char> bytes(records, records + static_cast<size_t>(blocks) * hdr.blksize);
    std::free(records);
    for (int b = 0; b < blocks; ++b) {
        std::memset(bytes.data() + static_cast<size_t>(b) * hdr.blksize, '0', 6);
    }
    return bytes;
}

struct FieldChange {
    const char *field;
    std::function<void(DATA_HDR &)> change;
};

// Every field of the header but those a continuing write gives anew or
// compares otherwise: seq_no and xm1 (given by each write), pblockettes and
// num_blockettes (compared laid end to end), quality_runs and
// num_quality_runs (compared by the channel's quality epoch).
const FieldChange kChanges[] = {
    {"station_id", [](DATA_HDR &h) { std::strcpy(h.station_id, "ABD"); }},
    {"location_id", [](DATA_HDR &h) { std::strcpy(h.location_id, "01"); }},
    {"channel_id", [](DATA_HDR &h) { std::strcpy(h.channel_id, "BHN"); }},
    {"network_id", [](DATA_HDR &h) { std::strcpy(h.network_id, "XY"); }},
    {"begtime.year", [](DATA_HDR &h) { h.begtime.year += 1; }},
    {"begtime.second", [](DATA_HDR &h) { h.begtime.second += 1; }},
    {"begtime.usec", [](DATA_HDR &h) { h.begtime.usec += 100; }},
    {"endtime", [](DATA_HDR &h) { h.endtime.second += 1; }},
    {"hdrtime", [](DATA_HDR &h) { h.hdrtime.second += 1; }},
    {"num_samples", [](DATA_HDR &h) { h.num_samples = 17; }},
    {"num_data_frames", [](DATA_HDR &h) { h.num_data_frames = 3; }},
    {"sample_rate", [](DATA_HDR &h) { h.sample_rate = 20; }},
    {"sample_rate_mult", [](DATA_HDR &h) { h.sample_rate_mult = 2; }},
    {"num_ticks_correction", [](DATA_HDR &h) { h.num_ticks_correction = 5; }},
    {"first_data", [](DATA_HDR &h) { h.first_data = 128; }},
    {"first_blockette", [](DATA_HDR &h) { h.first_blockette = 48; }},
    {"data_type", [](DATA_HDR &h) { h.data_type = STEIM1; }},
    {"blksize", [](DATA_HDR &h) { h.blksize = 1024; }},
    {"activity_flags", [](DATA_HDR &h) { h.activity_flags = 0x04; }},
    {"io_flags", [](DATA_HDR &h) { h.io_flags = 0x20; }},
    {"data_quality_flags", [](DATA_HDR &h) { h.data_quality_flags = DQ_QUESTIONABLE_TIME_TAG; }},
    {"record_type", [](DATA_HDR &h) { h.record_type = 'Q'; }},
    {"timing_quality", [](DATA_HDR &h) { h.timing_quality = 50; }},
    {"hdr_wordorder and data_wordorder",
     [](DATA_HDR &h) { h.hdr_wordorder = h.data_wordorder = SEED_LITTLE_ENDIAN; }},
};

TEST(RecordHeaderFields, EveryFieldThatChangesTheRecordsIsCompared) {
    const Header base = makeHeader();
    const std::vector<char> before = recordsOf(*base);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(pakvert_output::sameRecordFields(*base, *base));
    for (const FieldChange &c : kChanges) {
        SCOPED_TRACE(c.field);
        DATA_HDR changed = *base;
        c.change(changed);
        if (recordsOf(changed) != before) {
            EXPECT_FALSE(pakvert_output::sameRecordFields(*base, changed));
        }
    }
}

} // namespace
