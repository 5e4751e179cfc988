// Scenario text: one directive per line.
//
//   # comment (also after a directive); blank lines are ignored
//   seed N                      samples and config data derive from it (default 1)
//   length packets=N            packets per channel (default 60), or
//   length seconds=DUR          packets that begin within DUR of the start
//   digitizer KEY=VALUE...      subformat=0..8 (7)  boxid=N (0x0a3c)  serial=N (sf 4)
//                               station=ABCD network=XX (sf 5, 8)  source=XY (sf 4; default
//                               the "10.4" marker)  start=TIME (2024-03-01T00:00:00Z)
//                               sys=TICS (system counter at the start, 360000000)
//                               receiver=N  seqno=N (first)  origseqno=N (base; sf 6, 7)
//                               latency=SECONDS (tstamp = last sample + latency)
//   channel NAME KEY=VALUE...   NAME up to 6 characters, quoted when it holds a blank
//                               ("HH Z"); type=int32|int16|int8|real64|real32 (real64 only
//                               in subformat 3, int8 not in 3)  rate=R (100, 0.1, 1.5) or
//                               factor=F multiplier=M  nsamp=N (samples per packet, 100)
//                               gain=N  amplitude=A  limits=yes (first two samples of each
//                               packet are the type's max and min)  ramp=yes (sample = index)
//                               pad=N (unused bytes after the samples)  descriptor=N (raw
//                               descriptor byte)  packets=N (overrides length)
//
// Events. chan=NAME limits one to a channel, otherwise it hits every channel (the whole
// digitizer). at=POS: a packet index of the channel (12), a time after the start (12.5s, 3m,
// 2h, 1d) or an absolute time (2024-03-01T00:10:00Z, @1709251800). count=N: packets hit from
// the first (default 1; 0 = to the end).
//   gap         at= samples=N | packets=N | seconds=DUR      data missing before the packet
//   dup         at= [count=] [copies=N] [field=ext|sys|pps|status delta=N]
//                   identical copies right after the packet, or copies with ext (+seconds),
//                   sys or pps (+tics) or the status word (XOR mask) changed
//   reorder     at= [by=N]          the packet is written after the N following ones
//   reboot      at= [down=N] [pre=N] [restart=TICS]
//                   pre packets before `at` lose init/avail/pps/locked (counter running, no
//                   new pulse); at `at` the counter restarts at TICS (100) and `down` packets
//                   (3) carry neither init, avail nor pps, with ext 0 and pps 0
//   ext-behind  at= [count=] [pattern=a|b]   ext one second behind; pattern a: the first
//                   packet at or after `at` where a new PPS second began since the packet
//                   before, b: the first one sharing the PPS second with the packet before
//   offset-jump at= tics=N [count=]   (default count 0: to the end) offset ext-pps moves
//   gps-outage  at= [count=] [shift=TICS]   avail/pps/locked cleared, the PPS pulse frozen:
//                   offset unchanged, or moved by shift tics while the outage lasts
//   leap-second at=TIME [sign=+|-] [warn=SECONDS]  TIME: the instant after the leap second
//                   (2016-12-31T23:59:60 or 2017-01-01T00:00:00); leapsec bit for warn (3600) s
//   zero-rate   at= [count=] [field=factor|multiplier]   that word written as 0
//   status      at= [count=] [set=FLAGS] [clear=FLAGS] [receiver=N]
//                   FLAGS: comma list of pps,avail,init,suspect,locked,leapsec
//   tag         at= [count=] [ext=N] [sys=N] [pps=N]    raw additions to the tag fields
//
// Log records, merged into the stream by time (at=N: before time-series packet N of the stream,
// counted from 0):
//   lm  at=POS | every=DUR [at=...] text="..." [terminated=no]  (no zero byte after the text)
//   cf  at=POS | every=DUR [bytes=N | text="..."] [done=N]
//   osk at=POS | every=DUR text="..."      1024-byte station-processor log record
#include "synth.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

namespace nuv10synth {

namespace {

// The text behind scenarioHelp, which main prints after the usage for -h; it repeats the directive
// list at the top of this file in short form, so the two describe the same keys.
constexpr std::string_view kHelp =
    R"(Scenario directives (one per line, # starts a comment):
  seed N                     samples and config data derive from it (default 1)
  length packets=N           packets per channel (default 60)
  length seconds=DUR         packets that begin within DUR of the start
  digitizer KEY=VALUE...     subformat=0..8 (7) boxid=N serial=N station=ABCD network=XX
                             source=XY start=TIME sys=TICS receiver=N seqno=N origseqno=N
                             latency=SECONDS
  channel NAME KEY=VALUE...  NAME up to 6 chars, quoted if it holds a blank ("HH Z");
                             type=int32|int16|int8|real64|real32 rate=R (100, 0.1, 1.5) or
                             factor=F multiplier=M; nsamp=N gain=N amplitude=A limits=yes
                             ramp=yes pad=N descriptor=N packets=N
Events ([chan=NAME] limits one to a channel; at=POS is a packet index (12), a time after
the start (12.5s 3m 2h 1d) or an absolute time (2024-03-01T00:10:00Z, @1709251800);
count=N packets from the first hit, default 1, 0 = to the end):
  gap         at= samples=N | packets=N | seconds=DUR
  dup         at= [count=] [copies=N] [field=ext|sys|pps|status delta=N]
  reorder     at= [by=N]
  reboot      at= [down=N] [pre=N] [restart=TICS]
  ext-behind  at= [count=] [pattern=a|b]
  offset-jump at= tics=N [count=]          (count defaults to 0: to the end)
  gps-outage  at= [count=] [shift=TICS]
  leap-second at=TIME [sign=+|-] [warn=SECONDS]
  zero-rate   at= [count=] [field=factor|multiplier]
  status      at= [count=] [set=FLAGS] [clear=FLAGS] [receiver=N]
              FLAGS: comma list of pps,avail,init,suspect,locked,leapsec
  tag         at= [count=] [ext=N] [sys=N] [pps=N]
Log records (at=N: before time-series packet N of the stream, counted from 0):
  lm  at=POS | every=DUR text="..." [terminated=no]
  cf  at=POS | every=DUR [bytes=N | text="..."] [done=N]
  osk at=POS | every=DUR text="..."
)";

// One word of a directive line: a word with an unquoted '=' splits at the first one into key and
// value, any other word has only a value.
struct Token {
    std::string key; // empty for a positional word
    std::string value;
};

// Splits a line into words at whitespace outside quotes and stops at a '#' that begins a word; a
// '#' inside a word, as in a#b, stays text. Quoted parts may sit anywhere in a word and join the
// text around them, so text="a b" gives key text and value a b, and "" gives an empty value.
bool tokenize(std::string_view line, std::vector<Token> &tokens, std::string &error) {
    tokens.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            break;
        }
        Token token;
        std::string current;
        bool sawEquals = false;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            const char c = line[i];
            // Inside quotes, blanks, '=' and '#' are plain text, and a backslash takes the next
            // character: \n and \t become a newline and a tab, and any other character, such as a
            // quote or a backslash, stands for itself.
            if (c == '"') {
                ++i;
                bool closed = false;
                while (i < line.size()) {
                    // A backslash as the very last character is kept as it is, and the quote then
                    // ends unclosed.
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        const char escaped = line[i + 1];
                        current += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                        i += 2;
                    } else if (line[i] == '"') {
                        closed = true;
                        ++i;
                        break;
                    } else {
                        current += line[i++];
                    }
                }
                if (!closed) {
                    error = "unterminated quote";
                    return false;
                }
                continue;
            }
            // Only the first unquoted '=' splits; later ones stay in the value, so a=b=c gives key
            // a and value b=c.
            if (c == '=' && !sawEquals) {
                sawEquals = true;
                token.key = current;
                current.clear();
                ++i;
                continue;
            }
            current += c;
            ++i;
        }
        token.value = current;
        // A word such as =5 has an equals sign but nothing before it.
        if (sawEquals && token.key.empty()) {
            error = "'=' without a key";
            return false;
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

// Base 0 lets strtoll read 0x hex, a leading-0 octal (010 is eight) and a sign; trailing
// characters or an out-of-range value (ERANGE) fail, and value is written only on success.
bool parseInteger(std::string_view text, std::int64_t &value) {
    const std::string copy(text);
    if (copy.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(copy.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

// Plain decimal digits only (no sign, no base prefix: 010 is ten).
bool parseDigits(std::string_view text, std::int64_t &value) {
    // At most 18 digits, so value * 10 + digit can never pass the int64 maximum of about 9.2e18; a
    // longer run fails instead of wrapping.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
    }
    return true;
}

// strtod also takes exponents such as 1e3; isfinite refuses inf and nan, and ERANGE refuses values
// out of double's range, though value may already have been written when the text fails.
bool parseReal(std::string_view text, double &value) {
    const std::string copy(text);
    if (copy.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(value);
}

// Case-sensitive; any other word fails and leaves value unchanged.
bool parseBool(std::string_view text, bool &value) {
    if (text == "yes" || text == "1" || text == "true" || text == "on") {
        value = true;
        return true;
    }
    if (text == "no" || text == "0" || text == "false" || text == "off") {
        value = false;
        return true;
    }
    return false;
}

// Decimal seconds with an optional unit s, m, h or d, into nanoseconds.
bool parseDuration(std::string_view text, std::int64_t &nanos, bool requireUnit) {
    if (text.empty()) {
        return false;
    }
    // With requireUnit a bare number fails, which parsePosition relies on so that 12.5 without a
    // unit is not taken as a time; no sign is read, so a duration is never negative.
    std::int64_t unit = kNanosPerSecond;
    const char last = text.back();
    if (last == 's' || last == 'm' || last == 'h' || last == 'd') {
        unit = last == 's'   ? kNanosPerSecond
               : last == 'm' ? 60 * kNanosPerSecond
               : last == 'h' ? 3600 * kNanosPerSecond
                             : 86400 * kNanosPerSecond;
        text.remove_suffix(1);
    } else if (requireUnit) {
        return false;
    }
    // Whole and fractional parts separately, so that 0.1 s is exactly 100000000 ns.
    const std::size_t point = text.find('.');
    std::int64_t whole = 0;
    if (!parseDigits(text.substr(0, point), whole)) {
        return false;
    }
    // __int128 holds whole * unit and digits * unit without overflow, even for 12 fraction digits
    // times a day's 86400e9 ns. Trace 2.5m: whole 2 gives 120e9 ns, fraction 5 over scale 10 gives
    // 5 * 60e9 / 10 = 30e9, total 150e9 ns.
    __int128 total = static_cast<__int128>(whole) * unit;
    if (point != std::string_view::npos) {
        const std::string_view fraction = text.substr(point + 1);
        // A missing whole part (.5) already failed in parseDigits and a missing fraction (5.)
        // fails here; more than 12 fraction digits are refused.
        if (fraction.empty() || fraction.size() > 12 ||
            fraction.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        std::int64_t digits = 0;
        std::int64_t scale = 1;
        for (char c : fraction) {
            digits = digits * 10 + (c - '0');
            scale *= 10;
        }
        // The division truncates, so any part below one nanosecond is dropped: 0.0000000015s gives
        // 15e9 / 1e10 = 1 ns.
        total += static_cast<__int128>(digits) * unit / scale;
    }
    // Only a large whole part can push the sum past int64; such a value fails rather than
    // wrapping.
    if (total > std::numeric_limits<std::int64_t>::max()) {
        return false;
    }
    nanos = static_cast<std::int64_t>(total);
    return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts years from March, so February and its leap day close a counting year and the leap
    // rule reduces to yearOfEra / 4 and / 100 inside 400-year eras of 146097 days. Trace
    // 2024-03-01: era 5, yearOfEra 24, dayOfYear 0, dayOfEra 8766, so 730485 + 8766 - 719468 =
    // 19783 days.
    year -= month <= 2 ? 1 : 0;
    // Rounds the era toward minus infinity for years below 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Only sets the named flags to true and never clears one, so for clear= the ClockStatus it fills
// marks the bits to clear. An empty text sets nothing; an empty name between two commas fails,
// while one trailing comma ends the loop and is accepted.
bool parseFlags(std::string_view text, ClockStatus &flags) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        if (name == "pps") {
            flags.pps = true;
        } else if (name == "avail") {
            flags.avail = true;
        } else if (name == "init") {
            flags.init = true;
        } else if (name == "suspect") {
            flags.suspect = true;
        } else if (name == "locked") {
            flags.locked = true;
        } else if (name == "leapsec") {
            flags.leapsec = true;
        } else {
            return false;
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

// Reads the key=value tokens of one directive; each handler returns false for a bad value.
class Fields {
  public:
    // Takes the words after the directive (and after a positional channel name), each starting
    // unused.
    Fields(const std::vector<Token> &tokens, std::size_t first) {
        for (std::size_t i = first; i < tokens.size(); ++i) {
            entries_.push_back({tokens[i].key, tokens[i].value, false});
        }
    }

    // Returns the first entry with this key and marks it used; a key given twice leaves its second
    // entry unused, so parse then reports it as an unknown option.
    const std::string *find(std::string_view key) {
        for (Entry &entry : entries_) {
            if (entry.key == key) {
                entry.used = true;
                return &entry.value;
            }
        }
        return nullptr;
    }

    // Unlike find, has does not mark the key used, so it can test for a key that a handler reads
    // afterwards.
    bool has(std::string_view key) const {
        for (const Entry &entry : entries_) {
            if (entry.key == key) {
                return true;
            }
        }
        return false;
    }

    // The first key no handler asked for (a typo or an unknown option), or "".
    std::string unused() const {
        for (const Entry &entry : entries_) {
            if (!entry.used) {
                // A stray positional word has no key and is shown by its value in quotes.
                return entry.key.empty() ? "\"" + entry.value + "\"" : entry.key;
            }
        }
        return {};
    }

  private:
    struct Entry {
        std::string key;
        std::string value;
        bool used;
    };
    std::vector<Entry> entries_;
};

// Parses one tokenized line into the Scenario through the references it holds to the scenario and
// the error text. Handlers store each value as soon as it parses, so a directive that fails
// partway can already have changed earlier settings of the same directive.
class LineParser {
  public:
    LineParser(Scenario &scenario, std::string &error) : scenario_(scenario), error_(error) {}

    bool parse(const std::vector<Token> &tokens);

  private:
    bool fail(const std::string &message) {
        error_ = message;
        return false;
    }
    // An absent key succeeds and leaves value as it was, which is how defaults survive; the range
    // is checked on the int64 before the cast, so a narrower Integer never gets a truncated
    // number, and subformat=9 fails against 0 to 8.
    template <typename Integer>
    bool integer(Fields &fields, std::string_view key, Integer &value, std::int64_t lowest,
                 std::int64_t highest) {
        const std::string *text = fields.find(key);
        if (text == nullptr) {
            return true;
        }
        std::int64_t parsed = 0;
        if (!parseInteger(*text, parsed) || parsed < lowest || parsed > highest) {
            return fail(std::string(key) + "=" + *text + ": expected an integer from " +
                        std::to_string(lowest) + " to " + std::to_string(highest));
        }
        value = static_cast<Integer>(parsed);
        return true;
    }
    bool position(Fields &fields, std::string_view key, Position &value, bool required);
    bool duration(Fields &fields, std::string_view key, std::int64_t &nanos);
    // Any text is accepted; length limits, where there are any, are checked by the caller.
    bool text(Fields &fields, std::string_view key, std::string &value) {
        if (const std::string *found = fields.find(key)) {
            value = *found;
        }
        return true;
    }
    bool flag(Fields &fields, std::string_view key, bool &value) {
        const std::string *found = fields.find(key);
        if (found != nullptr && !parseBool(*found, value)) {
            return fail(std::string(key) + "=" + *found + ": expected yes or no");
        }
        return true;
    }

    bool parseLength(Fields &fields);
    bool parseDigitizer(Fields &fields);
    bool parseChannel(const std::vector<Token> &tokens, Fields &fields);
    bool parseEvent(EventKind kind, Fields &fields);
    bool parseAux(AuxRecordSpec::Kind kind, Fields &fields);

    Scenario &scenario_;
    std::string &error_;

  public:
    // Copied into each Event and AuxRecordSpec this parser builds.
    int line = 0;
};

// A required key that is missing fails; a present one must read as a packet index, a time after
// the start or an absolute time.
bool LineParser::position(Fields &fields, std::string_view key, Position &value, bool required) {
    const std::string *found = fields.find(key);
    if (found == nullptr) {
        return required ? fail(std::string(key) + "= is required") : true;
    }
    if (!parsePosition(*found, value)) {
        return fail(std::string(key) + "=" + *found +
                    ": expected a packet index, a time after the start (12.5s) or an absolute "
                    "time (2024-03-01T00:00:00Z, @seconds)");
    }
    return true;
}

bool LineParser::duration(Fields &fields, std::string_view key, std::int64_t &nanos) {
    const std::string *found = fields.find(key);
    if (found != nullptr && !parseDuration(*found, nanos, false)) {
        return fail(std::string(key) + "=" + *found + ": expected a duration (10, 2.5s, 3m, 1h)");
    }
    return true;
}

bool LineParser::parseLength(Fields &fields) {
    // The two has results are equal both when neither key and when both keys are given, and either
    // way the directive fails.
    if (fields.has("packets") == fields.has("seconds")) {
        return fail("length needs exactly one of packets= and seconds=");
    }
    // -1 marks packets= as absent, since integer leaves it untouched then and a given value is 0
    // or more.
    std::int64_t packets = -1;
    if (!integer(fields, "packets", packets, 0, std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    std::int64_t nanos = 0;
    if (!duration(fields, "seconds", nanos)) {
        return false;
    }
    // packets= also sets lengthNanos to 0, while seconds= sets only lengthNanos and keeps the
    // packet count as it was.
    if (packets >= 0) {
        scenario_.packets = packets;
        scenario_.lengthNanos = 0;
    } else {
        scenario_.lengthNanos = nanos;
    }
    return true;
}

// Every key is optional and each one given replaces one setting of the digitizer; start= takes
// only an absolute time, never a packet index or a time after the start.
bool LineParser::parseDigitizer(Fields &fields) {
    DigitizerSpec &digitizer = scenario_.digitizer;
    if (!integer(fields, "subformat", digitizer.subformat, 0, 8) ||
        !integer(fields, "boxid", digitizer.boxid, 0, 0xFFFF) ||
        !integer(fields, "serial", digitizer.serialno, 0,
                 std::numeric_limits<std::int64_t>::max()) ||
        !integer(fields, "sys", digitizer.sysAtStart, 0,
                 std::numeric_limits<std::int64_t>::max()) ||
        !integer(fields, "receiver", digitizer.receiver, 0, 255) ||
        !integer(fields, "seqno", digitizer.firstSeqno, 0, 0xFFFFFFFFLL) ||
        !integer(fields, "origseqno", digitizer.origSeqnoBase, 0, 0xFFFFFFFFLL) ||
        !integer(fields, "latency", digitizer.latencySeconds, 0, 1000000) ||
        !text(fields, "station", digitizer.station) ||
        !text(fields, "network", digitizer.network) || !text(fields, "source", digitizer.source)) {
        return false;
    }
    // Checked after all integers parsed, so a too-long station fails with the integers already
    // stored.
    if (digitizer.station.size() > 4 || digitizer.network.size() > 2 ||
        digitizer.source.size() > 2) {
        return fail("station has at most 4 characters, network and source at most 2");
    }
    if (const std::string *start = fields.find("start")) {
        if (!parseAbsoluteTime(*start, digitizer.startNanos)) {
            return fail("start=" + *start + ": expected 2024-03-01T00:00:00[.fff][Z] or @seconds");
        }
    }
    return true;
}

bool LineParser::parseChannel(const std::vector<Token> &tokens, Fields &fields) {
    ChannelSpec channel;
    // The name is the second word when it has no '='; otherwise it must come as name=. parse
    // starts Fields after a positional name, so that word is never reported as unused.
    if (tokens.size() < 2 || !tokens[1].key.empty()) {
        if (const std::string *name = fields.find("name")) {
            channel.name = *name;
        } else {
            return fail("channel needs a name: channel HHZ ...");
        }
    } else {
        channel.name = tokens[1].value;
    }
    // The limit counts the bytes of the name, so a quoted "HH Z" uses four of the six.
    if (channel.name.empty() || channel.name.size() > 6) {
        return fail("channel name \"" + channel.name + "\" must have 1 to 6 characters");
    }
    if (const std::string *type = fields.find("type")) {
        if (!parseSampleType(*type, channel.type)) {
            return fail("type=" + *type + ": expected int32, int16, int8, real64 or real32");
        }
    }
    if (const std::string *rate = fields.find("rate")) {
        // rateToWords turns the rate into factor and multiplier words; since factor= and
        // multiplier= are read below, they replace what the rate gave whatever their order on the
        // line.
        if (!rateToWords(*rate, channel.factor, channel.multiplier)) {
            return fail("rate=" + *rate +
                        ": expected a positive decimal rate that fits "
                        "16-bit factor and multiplier words");
        }
    }
    // amplitude stays 0 when not given; a given one must be above 0.
    channel.amplitude = 0;
    if (const std::string *amplitude = fields.find("amplitude")) {
        if (!parseReal(*amplitude, channel.amplitude) || channel.amplitude <= 0) {
            return fail("amplitude=" + *amplitude + ": expected a positive number");
        }
    }
    if (!integer(fields, "factor", channel.factor, INT16_MIN, INT16_MAX) ||
        !integer(fields, "multiplier", channel.multiplier, INT16_MIN, INT16_MAX) ||
        !integer(fields, "nsamp", channel.samplesPerPacket, 1, 0xFFFF) ||
        !integer(fields, "gain", channel.gain, 0, 255) ||
        !integer(fields, "pad", channel.unusedBytes, 0, 0xFFFF) ||
        !integer(fields, "descriptor", channel.descriptor, 0, 255) ||
        !integer(fields, "packets", channel.packets, 0, std::numeric_limits<std::int64_t>::max()) ||
        !flag(fields, "limits", channel.limits) || !flag(fields, "ramp", channel.ramp)) {
        return false;
    }
    // Each channel directive appends a new ChannelSpec; no check here compares its name with
    // earlier channels.
    scenario_.channels.push_back(channel);
    return true;
}

// Reads the keys every event shares, then only the keys of its kind; a key meant for another kind
// stays unused and parse reports it, so gap at=5 by=2 fails with unknown option by.
bool LineParser::parseEvent(EventKind kind, Fields &fields) {
    Event event;
    event.kind = kind;
    event.line = line;
    // offset-jump defaults to count 0, to the end; other kinds keep the Event's own count default.
    if (kind == EventKind::OffsetJump) {
        event.count = 0;
    }
    if (!text(fields, "chan", event.channel) || !position(fields, "at", event.at, true) ||
        !integer(fields, "count", event.count, 0, std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    // big is the int32 maximum, 2147483647; the limits below are multiples of it, and even big *
    // big, about 4.6e18, stays inside int64.
    constexpr std::int64_t big = std::numeric_limits<std::int32_t>::max();
    switch (kind) {
    case EventKind::Gap:
        // Each of samples=, packets= and seconds= that is present is stored in its own field.
        if (!integer(fields, "samples", event.gapSamples, 1, big * 1000LL) ||
            !integer(fields, "packets", event.gapPackets, 1, big) ||
            !duration(fields, "seconds", event.gapNanos)) {
            return false;
        }
        break;
    case EventKind::Duplicate:
        if (!integer(fields, "copies", event.copies, 1, 1000) ||
            !integer(fields, "delta", event.delta, -big, big)) {
            return false;
        }
        if (const std::string *field = fields.find("field")) {
            // Only ext, sys, pps and status name a tag part for the copies to change; any other
            // name fails.
            const std::map<std::string, TagField, std::less<>> names{{"ext", TagField::Ext},
                                                                     {"sys", TagField::Sys},
                                                                     {"pps", TagField::Pps},
                                                                     {"status", TagField::Status}};
            const auto found = names.find(*field);
            if (found == names.end()) {
                return fail("field=" + *field + ": expected ext, sys, pps or status");
            }
            event.field = found->second;
        }
        break;
    case EventKind::Reorder:
        if (!integer(fields, "by", event.by, 1, 1000000)) {
            return false;
        }
        break;
    case EventKind::Reboot:
        if (!integer(fields, "down", event.down, 0, 1000000) ||
            !integer(fields, "pre", event.pre, 0, 1000000) ||
            !integer(fields, "restart", event.restart, 0,
                     std::numeric_limits<std::int64_t>::max() / 2)) {
            return false;
        }
        break;
    case EventKind::ExtBehind:
        if (const std::string *pattern = fields.find("pattern")) {
            if (*pattern != "a" && *pattern != "b") {
                return fail("pattern=" + *pattern + ": expected a or b");
            }
            event.pattern = (*pattern)[0];
        }
        break;
    case EventKind::OffsetJump:
        // integer accepts an absent key, so this has test is what makes tics= required.
        if (!fields.has("tics")) {
            return fail("offset-jump needs tics=");
        }
        if (!integer(fields, "tics", event.tics, -big * 1000LL, big * 1000LL)) {
            return false;
        }
        break;
    case EventKind::GpsOutage:
        // shift= is stored in the same tics field that offset-jump uses.
        if (!integer(fields, "shift", event.tics, -big * 1000LL, big * 1000LL)) {
            return false;
        }
        break;
    case EventKind::LeapSecond:
        // at= has already been parsed above, so its kind can be checked: a leap second needs a
        // calendar or @ time, not a packet index or an offset from the start.
        if (event.at.kind != Position::Kind::Absolute) {
            return fail("leap-second needs an absolute at= time");
        }
        // sign= becomes 1 or -1; warn= below allows up to 366 days in seconds.
        if (const std::string *sign = fields.find("sign")) {
            if (*sign != "+" && *sign != "-") {
                return fail("sign=" + *sign + ": expected + or -");
            }
            event.sign = *sign == "+" ? 1 : -1;
        }
        if (!integer(fields, "warn", event.warnSeconds, 0, 86400 * 366LL)) {
            return false;
        }
        break;
    case EventKind::ZeroRate:
        if (const std::string *field = fields.find("field")) {
            if (*field != "factor" && *field != "multiplier") {
                return fail("field=" + *field + ": expected factor or multiplier");
            }
            event.field = *field == "factor" ? TagField::Factor : TagField::Multiplier;
        }
        break;
    case EventKind::Status:
        // set= and clear= fill separate ClockStatus values, and since parseFlags only sets flags,
        // clearBits lists the flags to clear rather than holding their new values.
        if (const std::string *set = fields.find("set"); set && !parseFlags(*set, event.setBits)) {
            return fail("set=" + *set +
                        ": expected flags among pps,avail,init,suspect,locked,leapsec");
        }
        if (const std::string *clear = fields.find("clear");
            clear && !parseFlags(*clear, event.clearBits)) {
            return fail("clear=" + *clear +
                        ": expected flags among pps,avail,init,suspect,locked,leapsec");
        }
        if (!integer(fields, "receiver", event.receiver, 0, 255)) {
            return false;
        }
        break;
    case EventKind::TagChange:
        // ext deltas are bounded by twice the int32 maximum, sys and pps deltas by big * big.
        if (!integer(fields, "ext", event.extDelta, -big * 2, big * 2) ||
            !integer(fields, "sys", event.sysDelta, -big * big, big * big) ||
            !integer(fields, "pps", event.ppsDelta, -big * big, big * big)) {
            return false;
        }
        break;
    }
    scenario_.events.push_back(event);
    return true;
}

// A log record needs at=, every= or both: every= alone starts at relative time 0, the start of the
// stream, while at= with every= keeps the given first time.
bool LineParser::parseAux(AuxRecordSpec::Kind kind, Fields &fields) {
    AuxRecordSpec aux;
    aux.kind = kind;
    aux.line = line;
    if (!duration(fields, "every", aux.everyNanos)) {
        return false;
    }
    // every=0 parses as a duration, so this check is what refuses it.
    if (fields.has("every") && aux.everyNanos <= 0) {
        return fail("every= must be above 0");
    }
    if (fields.has("at")) {
        if (!position(fields, "at", aux.at, true)) {
            return false;
        }
    } else if (aux.everyNanos > 0) {
        aux.at.kind = Position::Kind::Relative;
        aux.at.nanos = 0;
    } else {
        return fail("needs at= or every=");
    }
    if (!text(fields, "text", aux.text)) {
        return false;
    }
    // terminated= is read only for lm and bytes=/done= only for cf; given to another kind they
    // stay unused and parse fails, as in osk at=3 bytes=10.
    if (kind == AuxRecordSpec::Kind::LogMessage && !flag(fields, "terminated", aux.terminated)) {
        return false;
    }
    if (kind == AuxRecordSpec::Kind::Config) {
        if (!integer(fields, "bytes", aux.bytes, 0, static_cast<std::int64_t>(kMaxDataBytes)) ||
            !integer(fields, "done", aux.done, 0, 0xFFFF)) {
            return false;
        }
    }
    scenario_.aux.push_back(aux);
    return true;
}

// Blank and comment-only lines give no tokens and succeed; the first word must be a bare directive
// name, so x=1 alone fails.
bool LineParser::parse(const std::vector<Token> &tokens) {
    if (tokens.empty()) {
        return true;
    }
    if (!tokens[0].key.empty()) {
        return fail("a line starts with a directive, not " + tokens[0].key + "=");
    }
    const std::string &directive = tokens[0].value;
    const bool channel = directive == "channel";
    Fields fields(tokens, channel && tokens.size() > 1 && tokens[1].key.empty() ? 2 : 1);
    // Built once on first use and shared by every later call.
    static const std::map<std::string, EventKind, std::less<>> events{
        {"gap", EventKind::Gap},
        {"dup", EventKind::Duplicate},
        {"reorder", EventKind::Reorder},
        {"reboot", EventKind::Reboot},
        {"ext-behind", EventKind::ExtBehind},
        {"offset-jump", EventKind::OffsetJump},
        {"gps-outage", EventKind::GpsOutage},
        {"leap-second", EventKind::LeapSecond},
        {"zero-rate", EventKind::ZeroRate},
        {"status", EventKind::Status},
        {"tag", EventKind::TagChange}};
    bool ok;
    if (directive == "seed") {
        std::int64_t seed = 0;
        // seed takes exactly one bare integer and no key=value words, so it returns before the
        // unused check; parseInteger allows hex and a sign, and a negative seed wraps into uint64,
        // so -1 becomes 18446744073709551615.
        if (tokens.size() != 2 || !tokens[1].key.empty() || !parseInteger(tokens[1].value, seed)) {
            return fail("seed takes one integer: seed 42");
        }
        scenario_.seed = static_cast<std::uint64_t>(seed);
        return true;
    } else if (directive == "length") {
        ok = parseLength(fields);
    } else if (directive == "digitizer") {
        ok = parseDigitizer(fields);
    } else if (channel) {
        ok = parseChannel(tokens, fields);
    } else if (directive == "lm") {
        ok = parseAux(AuxRecordSpec::Kind::LogMessage, fields);
    } else if (directive == "cf") {
        ok = parseAux(AuxRecordSpec::Kind::Config, fields);
    } else if (directive == "osk") {
        ok = parseAux(AuxRecordSpec::Kind::OskLog, fields);
    } else if (const auto found = events.find(directive); found != events.end()) {
        ok = parseEvent(found->second, fields);
    } else {
        return fail("unknown directive \"" + directive + "\"");
    }
    if (!ok) {
        return false;
    }
    // Runs only after the handler succeeded: any key it never asked for, a repeated key or a stray
    // word fails the whole line.
    if (const std::string unused = fields.unused(); !unused.empty()) {
        return fail(directive + ": unknown option " + unused);
    }
    return true;
}

} // namespace

// The view refers to constant text with static storage, valid for the whole run.
std::string_view scenarioHelp() { return kHelp; }

// Reads @SECONDS (optional '-' and fraction, seconds since 1970) or YYYY-MM-DDTHH:MM:SS[.fff][Z],
// counted without leap seconds, into nanoseconds since 1970; a missing Z reads the same as a
// present one.
bool parseAbsoluteTime(std::string_view text, std::int64_t &nanos) {
    if (!text.empty() && text.front() == '@') {
        text.remove_prefix(1);
        bool negative = !text.empty() && text.front() == '-';
        if (negative) {
            text.remove_prefix(1);
        }
        // parseDuration would also take a unit letter, so the last-character test keeps @5m out;
        // for empty text parseDuration fails first, so back() is never reached on it. Example:
        // @-1.5 gives -1500000000 ns.
        if (!parseDuration(text, nanos, false) || text.back() < '0' || text.back() > '9') {
            return false;
        }
        nanos = negative ? -nanos : nanos;
        return true;
    }
    if (!text.empty() && text.back() == 'Z') {
        text.remove_suffix(1);
    }
    int year, month, day, hour, minute, second, consumed = 0;
    const std::string copy(text);
    // %n records how many characters the six numbers took; it must be 19, the length of
    // 2024-03-01T00:00:00, so whatever follows is the fraction read below.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6 ||
        consumed != 19) {
        return false;
    }
    // Second 60 is accepted: 23:59:60 adds 60 s and so lands on the same count as the next
    // minute's :00, which is why both spellings of a leap second give one instant.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        hour < 0 || minute < 0 || second < 0) {
        return false;
    }
    std::int64_t fraction = 0;
    const std::string_view rest = text.substr(19);
    if (!rest.empty()) {
        // The fraction is read by prefixing 0 and parsing it as a duration, so .25 becomes 0.25 s,
        // 250000000 ns.
        if (rest.front() != '.' ||
            !parseDuration(std::string("0") + std::string(rest), fraction, false)) {
            return false;
        }
    }
    // Days since 1970 times 86400 s plus the clock time: 2024-03-01T00:10:00Z is 19783 days plus
    // 600 s, 1709251800 s, the same instant as @1709251800.
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    nanos = ((days * 24 + hour) * 60 + minute) * 60 * kNanosPerSecond +
            static_cast<std::int64_t>(second) * kNanosPerSecond + fraction;
    return true;
}

// The order of tests decides the kind: all digits is a packet index (12), a number with a unit is
// a time after the start (12s, 2h), anything else must be an absolute time; a run of more than 18
// digits fails rather than becoming a time.
bool parsePosition(std::string_view text, Position &position) {
    if (text.empty()) {
        return false;
    }
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t packet = 0;
        if (!parseDigits(text, packet)) {
            return false;
        }
        position.kind = Position::Kind::Packet;
        position.packet = packet;
        return true;
    }
    if (parseDuration(text, position.nanos, true)) {
        position.kind = Position::Kind::Relative;
        return true;
    }
    if (parseAbsoluteTime(text, position.nanos)) {
        position.kind = Position::Kind::Absolute;
        return true;
    }
    return false;
}

// Each line gets a fresh LineParser writing into the shared Scenario; an error comes back as "line
// N: message", and the Scenario keeps whatever earlier lines set.
bool parseScenarioLine(std::string_view line, int lineNumber, Scenario &scenario,
                       std::string &error) {
    std::vector<Token> tokens;
    std::string message;
    LineParser parser(scenario, message);
    parser.line = lineNumber;
    if (!tokenize(line, tokens, message) || !parser.parse(tokens)) {
        error = "line " + std::to_string(lineNumber) + ": " + message;
        return false;
    }
    return true;
}

// Splits at newlines and numbers lines from 1, dropping one carriage return before each newline so
// files with CRLF endings parse; text ending in a newline adds no extra empty line, and parsing
// stops at the first bad line.
bool parseScenario(std::string_view text, Scenario &scenario, std::string &error) {
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!parseScenarioLine(line, lineNumber, scenario, error)) {
            return false;
        }
    }
    return true;
}

} // namespace nuv10synth
