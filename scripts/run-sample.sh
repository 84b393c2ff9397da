#!/bin/sh
# Runs the main job: the bundled sample through the chain of the filters
# built so far, with the bundled job ticket asking for 4 pages per sheet, and
# says where the output went.
set -eu
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
XPSFILTER=$BUILD/bin/xpsfilter
if [ ! -x "$XPSFILTER" ]; then
  echo "run-sample: $XPSFILTER is not built" >&2
  exit 1
fi
FILTERS=""
for f in layout:pagelayout prep:pageprep finish:pagefinish order:pageorder; do
  if [ -f "$BUILD/filters/${f#*:}.so" ]; then
    FILTERS=${FILTERS:+$FILTERS,}${f%%:*}
  fi
done
if [ -z "$FILTERS" ]; then
  echo "run-sample: no filter library is built in $BUILD/filters" >&2
  exit 1
fi
mkdir -p "$BUILD/out"
OUTPUT=$BUILD/out/sample-out.xps
# The bundled job ticket with job-wide 4-up (pages left to right, then top to
# bottom, solid border lines) added before its closing tag.
TICKET=$BUILD/out/job-ticket-4up.xml
NUP='<psf:Feature name="psk:JobNUpAllDocumentsContiguously"><psf:Option><psf:ScoredProperty name="psk:PagesPerSheet"><psf:Value xsi:type="xsd:integer">4</psf:Value></psf:ScoredProperty></psf:Option><psf:Feature name="psk:PresentationDirection"><psf:Option name="psk:RightBottom"/></psf:Feature></psf:Feature>'
sed "s|</psf:PrintTicket>|$NUP</psf:PrintTicket>|" "$ROOT/examples/job-ticket.xml" >"$TICKET"
"$XPSFILTER" --filters "$FILTERS" --ticket "$TICKET" \
  "$ROOT/examples/sample.xps" -o "$OUTPUT"
echo "run-sample: $ROOT/examples/sample.xps went through $FILTERS, 4 pages per sheet"
echo "run-sample: output written to $OUTPUT"
# The preparation filter with the example preparation ticket: pages fitted
# into the imageable area, a DRAFT watermark and a footer with the job's
# date, time and user from the standard example printer (the build's copy,
# whose driver folder holds the language library the date's names come from).
if [ -f "$BUILD/filters/pageprep.so" ]; then
  PREPARED=$BUILD/out/sample-prepared.xps
  "$XPSFILTER" --filters prep --printer "$BUILD/printers/standard" \
    --ticket "$ROOT/examples/prep-ticket.xml" "$ROOT/examples/sample.xps" -o "$PREPARED"
  echo "run-sample: $ROOT/examples/sample.xps went through prep with examples/prep-ticket.xml"
  echo "run-sample: output written to $PREPARED"
fi
# With the rip filter built, the sample also goes through all five filters on
# the example printer, whose driver directory holds the recording
# printer-control library and converter; their printer data is readable text.
PRINTER=$BUILD/printers/standard
if [ -f "$BUILD/filters/pagerip.so" ] && [ -d "$PRINTER/driver/3" ]; then
  DATA=$BUILD/out/sample-printer-data.txt
  "$XPSFILTER" --filters layout,prep,finish,order,rip --printer "$PRINTER" \
    "$ROOT/examples/sample.xps" -o "$DATA"
  echo "run-sample: $ROOT/examples/sample.xps went through layout,prep,finish,order,rip on $PRINTER"
  echo "run-sample: printer data written to $DATA"
fi
# Last, where the main job's output is and the one command that shows it.
SHOW=$OUTPUT
case $OUTPUT in "$PWD"/*) SHOW=${OUTPUT#"$PWD"/} ;; esac
echo "run-sample: the sample at 4 pages per sheet is $SHOW; to see it as PNG:"
echo "  mutool draw -o ${SHOW%.xps}-%d.png $SHOW"
