# Sourced by the fuzz smoke scripts, with the fuzzer as $1: sets `work`, a run
# folder with an empty corpus/ that goes at the end, and defines
# `fuzz RUNS MAX_LEN`, which adds the inputs that once failed (regressions/
# beside the calling script) to the corpus and runs the fuzzer from it. A
# crashing input is kept as fuzz-crashes/NAME-crash-* beside the fuzzer: turn
# it into a named regression file.
set -e
fuzzer=$1
crashes=$(dirname "$fuzzer")/fuzz-crashes
mkdir -p "$crashes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"

fuzz() {
  if [ -d "$(dirname "$0")/regressions" ]; then
    cp "$(dirname "$0")/regressions/"* "$work/corpus/"
  fi
  "$fuzzer" -runs="$1" -seed=1 -max_len="$2" -artifact_prefix="$crashes/$(basename "$fuzzer")-" "$work/corpus"
}
