#!/bin/sh
# Runs the main job: the bundled sample through the chain of filters built so far.
set -eu
BUILD=${1:-build}
echo "the sample job runner is not built yet" >&2
exit 1
