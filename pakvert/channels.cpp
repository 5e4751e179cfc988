// The channel table: the map file that fills it, the lookup from a packet's
// channel name to its record, and each channel's MiniSEED header.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <search.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "channels.h"
#include "samples.h"
#include "soh.h"

hash_info h[PAKVERT_NCHAN];

namespace {

// Map file lines are read into a buffer of this size; a longer line is refused.
constexpr int MapLineLen = 512;
constexpr size_t MaxFieldLen = 255;

// Header identifier capacities of the SEED fixed header, in stream-name order.
constexpr std::array<size_t, 4> IdLimits = {5, 2, 3, 2};
// SEED channel codes have exactly three characters; the location alone may
// be blank.
constexpr std::array<size_t, 4> IdShortest = {1, 1, 3, 0};
constexpr std::array<const char *, 4> IdNames = {"station", "network", "channel", "location"};

// Splits a stream name at '.' into the codes its records carry, skipping
// empty parts; parts past the fourth are ignored. The location may be blank
// (the FDSN convention): written as nothing after the channel's dot
// ("STA.NET.CHA.") or as "--". Returns the number of parts found (at most 4).
int splitStreamName(std::string_view sncl, std::array<std::string_view, 4> &parts) {
    int count = 0;
    size_t pos = 0;
    bool dotAfterChannel = false;
    while (pos < sncl.size() && count < 4) {
        const size_t dot = sncl.find('.', pos);
        const size_t end = dot == std::string_view::npos ? sncl.size() : dot;
        if (end > pos) {
            parts[count++] = sncl.substr(pos, end - pos);
        }
        if (count == 3 && dot != std::string_view::npos) {
            dotAfterChannel = true;
        }
        pos = end + 1;
    }
    if (count == 3 && dotAfterChannel) {
        parts[count++] = std::string_view();
    }
    if (count == 4 && parts[3] == "--") {
        parts[3] = std::string_view();
    }
    return count;
}

bool isUpperCaseLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Why a map line cannot make a channel, or an empty text when it can. The
// stream name fills fixed-size header identifiers, whose codes SEED makes of
// upper-case letters and digits, and names a directory of the output tree,
// so it must have four parts that fit and no path separator.
std::string refuseMapLine(std::string_view channel, std::string_view sncl, std::string_view third) {
    if (channel.size() > MaxFieldLen || sncl.size() > MaxFieldLen || third.size() > MaxFieldLen) {
        return "field longer than 255 characters";
    }
    if (sncl.find('/') != std::string_view::npos) {
        return "'/' in the stream name";
    }
    std::array<std::string_view, 4> parts;
    if (splitStreamName(sncl, parts) < 4) {
        return "stream name needs four parts STA.NET.CHA.LOC";
    }
    char text[160];
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string_view part = parts[k];
        if (part.size() > IdLimits[k] || part.size() < IdShortest[k]) {
            const bool tooLong = part.size() > IdLimits[k];
            std::snprintf(text, sizeof text, "%s part of \"%.40s\" %s than %zu characters",
                          IdNames[k], std::string(sncl).c_str(), tooLong ? "longer" : "shorter",
                          tooLong ? IdLimits[k] : IdShortest[k]);
            return text;
        }
        for (const char c : part) {
            if (!isUpperCaseLetterOrDigit(c)) {
                std::snprintf(text, sizeof text,
                              "%s part \"%s\" holds characters other than upper-case letters "
                              "and digits",
                              IdNames[k],
                              pakvert_printable_name(std::string(part).c_str()).c_str());
                return text;
            }
        }
    }
    return std::string();
}

void copyId(char *dest, size_t capacity, std::string_view part) {
    const size_t n = part.size() < capacity - 1 ? part.size() : capacity - 1;
    if (n > 0) { // a blank location has no characters to copy from
        std::memcpy(dest, part.data(), n);
    }
    dest[n] = '\0';
}

// Opens the map file for reading without waiting for a writer when it is a
// fifo: a fifo that nobody writes to then reads as empty instead of holding
// the run. Null with errno set when it cannot be opened.
FILE *openMapFile(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Reads wait for data as usual.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        if (FILE *fp = fdopen(fd, "r")) {
            return fp;
        }
    }
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
}

enum class MapLine { Text, TooLong, HoldsNul, End };

// Reads the next line of the map file into `line`, without its newline. A
// line of more than MapLineLen - 1 characters is read to its end and
// reported whole, never in pieces; reading stops at a NUL byte, which no
// text file holds (and a device of them would never end a line).
MapLine readMapLine(FILE *fp, char (&line)[MapLineLen]) {
    size_t length = 0;
    bool tooLong = false;
    bool any = false;
    for (int c; (c = std::getc(fp)) != EOF;) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == '\0') {
            line[0] = '\0';
            return MapLine::HoldsNul;
        }
        if (length < MapLineLen - 1) {
            line[length++] = static_cast<char>(c);
        } else {
            tooLong = true;
        }
    }
    line[length] = '\0';
    if (!any) {
        return MapLine::End;
    }
    return tooLong ? MapLine::TooLong : MapLine::Text;
}

} // namespace

std::string pakvert_printable_name(const char *name) {
    std::string text(nuv10PrintableName(name, nullptr, 0), '\0');
    nuv10PrintableName(name, text.data(), text.size() + 1);
    return text;
}

int pakvert_output_datatype(int input_type) {
    if (const SampleType *type = sampleTypeOf(input_type)) {
        return kindOf(type->buffer).encoding;
    }
    if (warn) {
        std::fprintf(stderr, "Warning: Input datatype %d unknown\n", input_type);
    }
    return UNKNOWN_DATATYPE;
}

BOOL pakvert_read_mapfile(void) {
    FILE *fp = openMapFile(mapfile);
    if (fp == nullptr) {
        const int saved = errno;
        std::fprintf(stderr, "Error: Opening map file %s ferrno=%d\n", mapfile, saved);
        errno = saved;
        std::perror(mapfile);
        return FALSE;
    }
    // The lines that made channels, so that a later line can be checked
    // against them: two lines must not send one channel to two streams, nor
    // two channels into one stream's files.
    struct Mapping {
        std::string channel, sncl;
        std::string stream; // the four parts the records carry, joined by '.'
        int line;
    };
    std::vector<Mapping> mappings;
    auto refuse = [](int lineno, const std::string &why) {
        std::fprintf(stderr, "Error: map file %s line %d: %s, line ignored\n", mapfile, lineno,
                     why.c_str());
        pakvert_run_failed = TRUE;
    };

    char line[MapLineLen];
    int lineno = 0;
    for (MapLine read; (read = readMapLine(fp, line)) != MapLine::End;) {
        ++lineno;
        if (read == MapLine::HoldsNul) {
            std::fprintf(stderr, "Error: map file %s line %d holds a NUL byte: not a text file\n",
                         mapfile, lineno);
            std::fclose(fp);
            return FALSE;
        }
        // Even a comment: its tail must not be taken for a line of its own.
        if (read == MapLine::TooLong) {
            refuse(lineno, "line longer than " + std::to_string(MapLineLen - 1) + " characters");
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        char *save = nullptr;
        const char *channel = strtok_r(line, " \t\r\n\v\f", &save);
        if (channel == nullptr) {
            continue; // blank line
        }
        const char *sncl = strtok_r(nullptr, " \t\r\n\v\f", &save);
        if (sncl == nullptr) {
            refuse(lineno, std::string("channel ") + channel + " has no stream name");
            continue;
        }
        // The third field is not used, but one that long marks a malformed
        // line as surely as an overlong name does.
        const char *third = strtok_r(nullptr, " \t\r\n\v\f", &save);
        const std::string why = refuseMapLine(channel, sncl, third ? third : "");
        if (!why.empty()) {
            refuse(lineno, why);
            continue;
        }
        // Records carry the parts, not the text: "ST1..XX.HHZ.00" and
        // "ST1.XX.HHZ.00" are one stream, as are "ST1.XX.HHZ." and
        // "ST1.XX.HHZ.--".
        std::array<std::string_view, 4> parts;
        splitStreamName(sncl, parts);
        const std::string stream = std::string(parts[0]) + "." + std::string(parts[1]) + "." +
                                   std::string(parts[2]) + "." + std::string(parts[3]);
        const Mapping *sameChannel = nullptr;
        const Mapping *sameStream = nullptr;
        for (const Mapping &earlier : mappings) {
            if (earlier.channel == channel && sameChannel == nullptr) {
                sameChannel = &earlier;
            }
            if (earlier.stream == stream && sameStream == nullptr) {
                sameStream = &earlier;
            }
        }
        if (sameChannel != nullptr) {
            // Naming a channel again with the same stream is harmless.
            if (sameChannel->sncl != sncl) {
                refuse(lineno, "channel " + sameChannel->channel + " is mapped to " +
                                   sameChannel->sncl + " on line " +
                                   std::to_string(sameChannel->line));
            }
            continue;
        }
        if (sameStream != nullptr) {
            refuse(lineno, "stream " + sameStream->sncl + " is already written by channel " +
                               sameStream->channel + " (line " + std::to_string(sameStream->line) +
                               ")");
            continue;
        }
        if (channel[0] == '@') { // names a stream beside the packet channels
            if (const std::string special = pakvert_soh_map_line(channel, sncl, lineno);
                !special.empty()) {
                refuse(lineno, special);
                continue;
            }
            mappings.push_back({channel, sncl, stream, lineno});
            continue;
        }
        const int entered = pakvert_hash_new(channel, sncl);
        if (entered == PAKVERT_HASH_RUN_ENDS) {
            std::fclose(fp);
            return FALSE;
        }
        if (entered < 0) {
            refuse(lineno, "more than " + std::to_string(PAKVERT_NCHAN) + " channels");
            continue;
        }
        mappings.push_back({channel, sncl, stream, lineno});
    }
    const bool readError = std::ferror(fp) != 0;
    const int saved = errno;
    std::fclose(fp);
    if (readError) {
        std::fprintf(stderr, "Error: reading map file %s: %s\n", mapfile, std::strerror(saved));
        return FALSE;
    }
    if (!pakvert_soh_map_done(refuse)) {
        return FALSE;
    }
    if (mappings.empty()) {
        std::fprintf(stderr,
                     "Error: map file %s maps no channel (lines \"CHANNEL STA.NET.CHA.LOC\")\n",
                     mapfile);
        return FALSE;
    }
    return TRUE;
}

int pakvert_hash_new(const char *channel, const char *sncl) {
    ENTRY wanted{};
    wanted.key = const_cast<char *>(channel);
    if (ENTRY *found = hsearch(wanted, FIND)) {
        return static_cast<hash_info *>(found->data)->index;
    }
    if (num_sncl >= PAKVERT_NCHAN) {
        return -1;
    }
    const int i = num_sncl++;
    // The lookup table keeps this pointer as its key; the record owns it.
    char *key = strdup(channel);
    ENTRY entry{};
    entry.key = key;
    entry.data = &h[i];
    if (key == nullptr || hsearch(entry, ENTER) == nullptr) {
        std::fprintf(stderr, "Error: entering hash entry for %s\n", channel);
        std::free(key);
        --num_sncl;
        return PAKVERT_HASH_RUN_ENDS;
    }
    hash_info &rec = h[i];
    rec.key = key;
    std::snprintf(rec.sncl, sizeof rec.sncl, "%s", sncl);
    rec.index = i;
    pakvert_hash_reset(i);
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_hash_new: created hash entry i=%d channel=%s sncl=%s\n", i,
                     channel, rec.sncl);
    }
    return i;
}

void pakvert_hash_reset(int i) {
    hash_info &rec = h[i];
    rec.nalloc = 0;
    rec.nout = 0;
    rec.outf = nullptr;
    rec.shdr = nullptr;
    rec.databuf.p_int = nullptr;
    rec.databuf.p_float = nullptr;
    rec.databuf.p_double = nullptr;
    rec.ts_nsamp = 0;
    rec.ts_npkt = 0;
    rec.chan_nsamp = 0;
    rec.chan_npkt = 0;
    rec.first_offset = 0;
    rec.is_first_pkt = TRUE;
    rec.first_valid_offset = 0;
    rec.last_valid_offset = 0;
    rec.large_offset = FALSE;
    rec.type_refused = FALSE;
    rec.dropped = {};
    rec.pkt_timed = FALSE;
    rec.first_pkt_timed = FALSE;
    rec.pkt_quality = 100;
    rec.confirmed = FALSE;
    rec.offset_given = FALSE;
    rec.start_leap_seconds = 0;
    pakvert_forget_copy(i);
}

int pakvert_hash_update(NUV10_TSHDR *ihdr) {
    ENTRY wanted{};
    wanted.key = ihdr->cname;
    ENTRY *found = hsearch(wanted, FIND);
    if (found == nullptr) {
        return -1;
    }
    const int i = static_cast<hash_info *>(found->data)->index;
    if (i < 0 || i >= PAKVERT_NCHAN) {
        return i;
    }
    if (h[i].shdr == nullptr) {
        h[i].shdr = pakvert_create_hdr(ihdr, i);
        if (h[i].shdr == nullptr) {
            std::fprintf(stderr, "Error: unable to create mSEED header\n");
            return PAKVERT_HASH_RUN_ENDS;
        }
    }
    return i;
}

DATA_HDR *pakvert_create_hdr(NUV10_TSHDR *ihdr, int i) {
    set_hdr_wordorder(1);
    set_data_wordorder(1);
    set_record_type('Q');
    DATA_HDR *hdr = new_data_hdr();
    if (debug) {
        std::fprintf(stderr, "Debug: Creating new mSEED header, sncl=%s\n", h[i].sncl);
    }
    if (hdr == nullptr) {
        return nullptr;
    }
    std::array<std::string_view, 4> parts;
    splitStreamName(h[i].sncl, parts);
    copyId(hdr->station_id, sizeof hdr->station_id, parts[0]);
    copyId(hdr->network_id, sizeof hdr->network_id, parts[1]);
    copyId(hdr->channel_id, sizeof hdr->channel_id, parts[2]);
    copyId(hdr->location_id, sizeof hdr->location_id, parts[3]);

    // The exact nominal rate: a rounded integer would state 0 for slow channels.
    kit_interval_to_factmult(ihdr->nsint, &hdr->sample_rate, &hdr->sample_rate_mult);
    hdr->data_type = pakvert_output_datatype(ihdr->datatype);
    hdr->blksize = mseed_blksize;
    hdr->pblockettes = nullptr;
    hdr->hdrtime = nepoch_to_int(ihdr->cmn.beg);
    hdr->begtime = hdr->hdrtime;
    hdr->seq_no = 1;
    hdr->xm1 = 0;
    return hdr;
}

BOOL pakvert_pkt_type_ok(int i, const NUV10_TSHDR *ihdr) {
    hash_info &rec = h[i];
    if (rec.shdr == nullptr) {
        return TRUE;
    }
    const SampleKind *channelKind = kindOfEncoding(rec.shdr->data_type);
    if (channelKind == nullptr) {
        // A channel without a packable encoding takes whatever comes; the
        // buffer step reports sample types it cannot hold.
        return TRUE;
    }
    const SampleType *type = sampleTypeOf(ihdr->datatype);
    if (type != nullptr && type->buffer == channelKind->buffer) {
        return TRUE;
    }
    if (!rec.type_refused && warn) {
        std::fprintf(stderr,
                     "Warning: %s: packet sample type %d does not match the channel's encoding "
                     "%d, packets refused\n",
                     rec.sncl, ihdr->datatype, rec.shdr->data_type);
    }
    rec.type_refused = TRUE;
    return FALSE;
}

BOOL pakvert_rate_changes(int i, const NUV10_TSHDR *ihdr) {
    const hash_info &rec = h[i];
    if (rec.shdr == nullptr || rec.ts_npkt == 0 || ihdr->nsint == rec.curr_ihdr.nsint) {
        return FALSE;
    }
    if (warn) {
        std::fprintf(stderr,
                     "Warning: %s: sample rate changes from %g to %g samples/s at %s; a new "
                     "timeseries begins\n",
                     rec.sncl, rec.curr_ihdr.srate, ihdr->srate,
                     time_to_str(nepoch_to_int(ihdr->cmn.beg), date_fmt));
    }
    return TRUE;
}

BOOL pakvert_take_rate(int i, NUV10_TSHDR *ihdr) {
    hash_info &rec = h[i];
    DATA_HDR *now = pakvert_create_hdr(ihdr, i);
    if (now == nullptr) {
        return FALSE;
    }
    // The times are those of the timeseries just begun on this packet.
    now->hdrtime = rec.shdr->hdrtime;
    now->begtime = rec.shdr->begtime;
    now->seq_no = rec.shdr->seq_no;
    now->xm1 = rec.shdr->xm1;
    now->data_quality_flags = rec.shdr->data_quality_flags;
    free_data_hdr(rec.shdr);
    rec.shdr = now;
    return TRUE;
}

std::array<std::string, 4> pakvert_stream_codes(const char *sncl) {
    std::array<std::string_view, 4> parts;
    splitStreamName(sncl, parts);
    return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
            std::string(parts[3])};
}
