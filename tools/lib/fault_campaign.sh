# Sourced by the campaign's long runs (tools/fault_pairs.sh, tools/fault_states.sh):
# builds the native preset's fault tests and names the commit they test, in
# BUILD_ROOT and COMMIT. TAMLIN_BUILD_ROOT (default: build) moves the build
# folder, as for scripts/test.
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD_ROOT=${TAMLIN_BUILD_ROOT:-build}
case $BUILD_ROOT in /*) ;; *) BUILD_ROOT=$PWD/$BUILD_ROOT ;; esac
cmake --preset native -B "$BUILD_ROOT/native" >/dev/null
cmake --build "$BUILD_ROOT/native" -j "$(nproc)" --target fault_tests
COMMIT=$(git rev-parse --short=12 HEAD)
# A tree with changes to what the campaign runs is not the commit it names.
if ! git diff --quiet HEAD -- . ':(exclude)docs/reliability.md'; then COMMIT="$COMMIT with uncommitted changes"; fi
