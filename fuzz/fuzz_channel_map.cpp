// The converter's channel map reader (pakvert_read_mapfile) on an arbitrary
// map file. Every channel it enters must be able to name an output stream:
// a key without blanks, a stream name without '/' whose four parts make a
// MiniSEED header of SEED codes (upper-case letters and digits that fit the
// fields, the location possibly blank), no channel or stream twice, at most
// 26 channels.
//
// Input: the map file's bytes. The target appends the line
// "\nFZZ FZ.XX.FZZ.00\n" so that the file always maps a channel: a map that
// maps none is refused as a whole, and so is one with a NUL byte (not a text
// file), which the target makes blanks, so that the entries are checked.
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

bool isCode(std::string_view code, std::size_t shortest, std::size_t longest) {
    if (code.size() < shortest || code.size() > longest)
        return false;
    for (const char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Checks the codes a channel's header carries against its stream name: SEED
// codes that fit their fields, which the name spells out in order once its
// leading dots are dropped and its runs of dots taken as one; a blank
// location stands there as nothing after the channel's dot or as "--".
// Returns the codes joined by '.', the stream the records name.
std::string checkStreamName(std::string_view sncl, const DATA_HDR &header) {
    fuzz::check(sncl.find('/') == std::string_view::npos, "'/' in a stream name");
    const std::string_view station = header.station_id, network = header.network_id,
                           channel = header.channel_id, location = header.location_id;
    fuzz::check(isCode(station, 1, 5) && isCode(network, 1, 2) && isCode(channel, 3, 3) &&
                    isCode(location, 0, 2),
                "header code that SEED does not allow");
    std::string text;
    for (const char c : sncl) {
        if (c != '.' || (!text.empty() && text.back() != '.'))
            text += c;
    }
    const std::string codes = std::string(station) + "." + std::string(network) + "." +
                              std::string(channel) + "." + std::string(location);
    std::string_view rest = text;
    fuzz::check(rest.substr(0, codes.size()) == codes, "header codes not those of the name");
    rest.remove_prefix(codes.size());
    if (location.empty() && rest.substr(0, 2) == "--")
        rest.remove_prefix(2);
    fuzz::check(rest.empty() || rest.front() == '.', "header codes not those of the name");
    return codes;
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
        fuzz::check(streams.insert(checkStreamName(channel.sncl, *header)).second,
                    "stream written twice");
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
