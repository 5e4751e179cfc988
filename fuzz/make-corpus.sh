#!/usr/bin/env bash
# Regenerates the fuzz targets' seed corpora in fuzz/corpus/<target>/: packet
# streams written by tools/nuv10synth (small scenarios that between them
# touch every header subformat, sample type, record type and timing event),
# and small text files for the text readers. Everything is made from fixed
# scenarios and seeds, so running it again gives the same files.
#
#   fuzz/make-corpus.sh [path/to/nuv10synth]
#
# Without an argument the tool is built in build-corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."

synth=${1:-}
if [ -z "$synth" ]; then
  cmake -S . -B build-corpus -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-corpus --target nuv10synth --parallel 4 >/dev/null
  synth=build-corpus/tools/nuv10synth
fi

corpus=fuzz/corpus
rm -rf "$corpus"
mkdir -p "$corpus"/{nuv10_record,converter,gunzip,channel_map,leapseconds,attodt,tokenize,kvsplit}

# stream NAME DIRECTIVES... : a plain packet stream from scenario directives.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stream() {
  local name=$1
  shift
  printf '%s\n' "$@" >"$scratch/$name.scenario"
  "$synth" -f "$scratch/$name.scenario" -o "$scratch/$name.nuv"
}

# ---- Packet streams ----

# Every header subformat with its time-tag family, a log message, a
# configuration packet and a station-processor log record.
for subformat in 0 1 2 3 4 5 6 7 8; do
  stream "subformat$subformat" "seed $subformat" "length packets=3" \
    "digitizer subformat=$subformat station=FUZ network=XX" \
    "channel HHZ type=int32 rate=20 nsamp=20" \
    "lm at=1 text=\"log message of subformat $subformat\"" \
    "cf at=2 bytes=40" \
    "osk at=2 text=\"station log\""
done
# Every sample type (subformat 3 reads the code of 8-bit integers as 64-bit
# reals).
stream sampletypes "seed 11" "length packets=3" "digitizer subformat=7" \
  "channel I4 type=int32 rate=10 nsamp=10" "channel I2 type=int16 rate=10 nsamp=10" \
  "channel I1 type=int8 rate=10 nsamp=10" "channel F4 type=real32 rate=10 nsamp=10"
stream sampletypes3 "seed 12" "length packets=3" "digitizer subformat=3" \
  "channel F8 type=real64 rate=10 nsamp=10" "channel F4 type=real32 rate=10 nsamp=10"

# Streams for the converter: its mapped channels, the timing events its
# analysis judges, a leap second and blanks in a channel name.
stream merl7 "seed 21" "length packets=8" "digitizer subformat=7 station=FUZ" \
  "channel HHZ type=int32 rate=20 nsamp=20" "channel HHN type=int16 rate=20 nsamp=20" \
  "channel LDA type=real32 rate=1 nsamp=5" \
  "gap chan=HHZ at=3 samples=5" "lm at=2 text=\"converter log\"" "cf at=4 bytes=40" \
  "osk at=6 text=\"station log\""
stream merl3-leap "seed 22" "length packets=10" \
  "digitizer subformat=3 station=FUZ start=2016-12-31T23:59:55Z" \
  "channel BHZ type=int32 rate=10 nsamp=10" "channel EHZ type=int16 rate=3 nsamp=6" \
  "channel LDA type=real64 rate=1 nsamp=4" \
  "leap-second at=2017-01-01T00:00:00Z" "reboot at=6 down=2 restart=500"
stream timing-events "seed 23" "length packets=12" "digitizer subformat=7 station=FUZ" \
  "channel HHZ type=int32 rate=20 nsamp=20" "channel HHE type=int8 rate=20 nsamp=20" \
  "dup at=2" "reorder at=4" "ext-behind chan=HHZ at=5" "gps-outage at=6 count=2 shift=7" \
  "offset-jump at=8 tics=50 count=1" "status chan=HHE at=9 set=suspect" \
  "tag chan=HHZ at=10 sys=30"
stream odd-names "seed 24" "length packets=6" "digitizer subformat=7 station=FUZ" \
  "channel \"HH Z\" type=int32 rate=20 nsamp=20" "channel LHZ type=int32 rate=1 nsamp=2" \
  "channel XYZ type=int32 rate=20 nsamp=20" "zero-rate chan=LHZ at=3"
stream dux "seed 25" "length packets=6" "digitizer subformat=1 station=FUZ" \
  "channel HHZ type=int32 rate=20 nsamp=20" "gap chan=HHZ at=3 packets=1"
stream generic "seed 26" "length packets=6" "digitizer subformat=5 station=FUZ" \
  "channel BHZ type=int16 rate=10 nsamp=10" "channel LDA type=real32 rate=1 nsamp=2"

for name in subformat0 subformat1 subformat2 subformat3 subformat4 subformat5 subformat6 \
            subformat7 subformat8 sampletypes sampletypes3; do
  cp "$scratch/$name.nuv" "$corpus/nuv10_record/$name.nuv"
done
cp "$scratch/merl7.nuv" "$scratch/timing-events.nuv" "$corpus/nuv10_record/"

# The converter's inputs begin with four bytes of run settings (see
# fuzz_converter.cpp): byte 0 flags, byte 1 tolerances and limits, bytes 2-3
# the split offset.
converter() {
  local name=$1 settings=$2 source=$3
  { printf '%b' "$settings"; cat "$scratch/$source.nuv"; } >"$corpus/converter/$name.bin"
}
converter merl7-T0 '\x00\x00\x00\x00' merl7
converter merl7-T1-split '\x01\x00\x01\x00' merl7
converter leap-T0-stats '\x08\x00\x00\x00' merl3-leap
converter leap-T1-twice '\x41\x01\x00\x00' merl3-leap
converter events-T0-debug '\x02\x00\x00\x00' timing-events
converter events-T1-limits '\x11\x54\x02\x00' timing-events
converter names-T1 '\x05\x00\x00\x00' odd-names
converter dux-T0-256 '\x20\x00\x00\x00' dux
converter generic-T1 '\x31\x0c\x00\x00' generic

# The gzip reader's inputs: whole gzip files of packet streams, a member
# followed by another, by bytes that are not one, cut short, with a wrong
# check value, and a member of stored blocks.
gz="$corpus/gunzip"
gzip -n -c "$scratch/merl7.nuv" >"$gz/member.gz"
{ cat "$gz/member.gz"; gzip -n -9 -c "$scratch/dux.nuv"; } >"$gz/two-members.gz"
{ cat "$gz/member.gz"; printf 'trailing bytes\n'; } >"$gz/trailing.gz"
head -c "$(($(stat -c %s "$gz/member.gz") / 2))" "$gz/member.gz" >"$gz/cut.gz"
python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-8] ^= 1; sys.stdout.buffer.write(b)' \
  "$gz/member.gz" >"$gz/bad-check.gz"
python3 -c 'import gzip, sys; sys.stdout.buffer.write(gzip.compress(open(sys.argv[1], "rb").read(), 0, mtime=0))' \
  "$scratch/generic.nuv" >"$gz/stored.gz"

# ---- Text inputs ----

cp data/chan.map "$corpus/channel_map/chan.map"
printf '%s\n' "# channel  stream" "HHZ STA.XX.HHZ.00" "HHZ STA.XX.HHZ.00" \
  "HHN	STA..XX.HHN.00 extra" "BAD STA.XX.BAD" "DUP STA.XX.HHZ.00" "TOO STATION.XX.TOO.00" \
  "SL/ ST/A.XX.SLA.00" "BLK STB.XX.BLK." "DSH STC.XX.DSH.--" "LOW low.XX.LOW.00" \
  "TWO STD.XX.TW.00" "LONE" "" >"$corpus/channel_map/refusals.map"
for k in $(seq 1 28); do printf 'C%02d S%02d.XX.C%02d.00\n' "$k" "$k" "$k"; done \
  >"$corpus/channel_map/full-table.map"

cp tests/data/golden/leapseconds "$corpus/leapseconds/frozen-list"
printf '%s\n' "# a removed second and comments" "Leap 1972 Jun 30 23:59:60 + S" \
  "Leap 2040 Dec 31 23:59:59 - S" "Leap	1999	Jan	1	0:0:0	+	R" >"$corpus/leapseconds/negative"
printf '%s\n' "Leap 2016 Dec 31 23:59:60 + S" "Leap 2016 Foo 31 23:59:60 + S" \
  >"$corpus/leapseconds/format-error"

printf '%s' "2012:123-04:05:06.789" >"$corpus/attodt/full"
printf '%s' "99:365" >"$corpus/attodt/two-digit-year"
printf '%s' "2000/366,23;59(59)999" >"$corpus/attodt/separators"
printf '%s' "present" >"$corpus/attodt/present"
printf '%s' "2012:367" >"$corpus/attodt/out-of-range"
printf '%s' "4294969266:001" >"$corpus/attodt/wrapping-year"

# Tokenizer inputs: max_tokens byte, quote byte, delimiter count, delimiters, text.
printf '\x06\x00\x02 ,a  b,,c' >"$corpus/tokenize/plain"
printf "\\x04'\\x01 x 'p q' y" >"$corpus/tokenize/quoted"
printf "\\x03\"\\x04= \\t\"name = \"a b\" # note" >"$corpus/tokenize/pair"
printf '\x00\x00\x01:host:2000' >"$corpus/tokenize/zero-max"

printf '%s\n' "# settings" "name = value" "quoted \"with blanks\"" "key=value # comment" \
  "three fields here" "" "   indented\tvalue" >"$corpus/kvsplit/pairs.conf"
{ printf 'long '; head -c 1100 /dev/zero | tr '\0' 'x'; printf '\nafter long\n'; } \
  >"$corpus/kvsplit/long-line.conf"

echo "Seed corpora written to $corpus:"
du -sh "$corpus"/* | sed 's|^|  |'
