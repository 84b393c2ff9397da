#!/bin/sh
# Runs the main job: the bundled sample through the chain of the filters
# built so far, with the bundled job ticket, and says where the output went.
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
"$XPSFILTER" --filters "$FILTERS" --ticket "$ROOT/examples/job-ticket.xml" \
  "$ROOT/examples/sample.xps" -o "$OUTPUT"
echo "run-sample: $ROOT/examples/sample.xps went through $FILTERS"
echo "run-sample: output written to $OUTPUT"
