// The converter's channel map reader (pakvert_read_mapfile) on an arbitrary
// map file. Every channel it enters must be able to name an output stream:
// a key without blanks, a stream name of four parts that fit the MiniSEED
// header's fields and no '/', no channel or stream twice, at most 26
// channels; and each must make a MiniSEED header.
//
// Input: the map file's bytes. The target appends the line
// "\nFZZ FZ.XX.FZZ.00\n" so that the file always maps a channel: a map that
// maps none ends the run by design, which would end the fuzzer too; so does
// a NUL byte (not a text file), and the target makes NUL bytes blanks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <search.h>
#include <set>
#include <string>
#include <string_view>

#include "channels.h"
#include "fuzz_support.h"
#include "kit.h"
#include "pakvert.h"

namespace {

constexpr char KnownGoodLine[] = "\nFZZ FZ.XX.FZZ.00\n";

// The stream name's parts as the header carries them, joined by '.'.
std::string checkStreamName(std::string_view sncl) {
    fuzz::check(sncl.find('/') == std::string_view::npos, "'/' in a stream name");
    constexpr std::size_t limits[] = {5, 2, 3, 2};
    std::string joined;
    int parts = 0;
    std::size_t pos = 0;
    while (pos < sncl.size() && parts < 4) {
        std::size_t end = sncl.find('.', pos);
        if (end == std::string_view::npos)
            end = sncl.size();
        if (end > pos) {
            fuzz::check(end - pos <= limits[parts], "stream name part too long");
            joined += (parts > 0 ? "." : "") + std::string(sncl.substr(pos, end - pos));
            ++parts;
        }
        pos = end + 1;
    }
    fuzz::check(parts == 4, "stream name without four parts");
    return joined;
}

void checkChannels() {
    fuzz::check(num_sncl >= 1 && num_sncl <= PAKVERT_NCHAN, "channel count out of range");
    std::set<std::string> keys, streams;
    for (int i = 0; i < num_sncl; ++i) {
        hash_info &channel = h[i];
        fuzz::check(channel.index == i, "channel index");
        fuzz::check(channel.key != nullptr && *channel.key != '\0', "channel without key");
        for (const char *c = channel.key; *c != '\0'; ++c)
            fuzz::check(std::strchr(" \t\r\n\v\f", *c) == nullptr, "blank in a channel key");
        fuzz::check(keys.insert(channel.key).second, "channel entered twice");
        fuzz::check(streams.insert(checkStreamName(channel.sncl)).second, "stream written twice");

        ENTRY wanted{};
        wanted.key = channel.key;
        ENTRY *found = hsearch(wanted, FIND);
        fuzz::check(found != nullptr && found->data == &channel, "channel not in the lookup");

        NUV10_TSHDR packet{};
        std::strcpy(packet.cname, "FZZ");
        packet.nsint = 10000000;
        packet.datatype = NUV10_DATA_INT32;
        packet.cmn.beg = 1.5e9;
        DATA_HDR *header = pakvert_create_hdr(&packet, i);
        fuzz::check(header != nullptr, "no MiniSEED header");
        free_data_hdr(header);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    init_qlib2(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static fuzz::MemoryFile file("chan.map");
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text) {
        if (c == '\0')
            c = ' ';
    }
    text += KnownGoodLine;
    file.assign(text);
    std::snprintf(mapfile, sizeof mapfile, "%s", file.path().c_str());

    fuzz::check(hcreate(PAKVERT_HASH_SIZE) != 0, "hcreate");
    pakvert_read_mapfile();
    checkChannels();
    pakvert_clean_up();
    pakvert_forget_run();
    return 0;
}
