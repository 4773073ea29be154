# Shared set-up for scripts/run, scripts/test and scripts/bench. Source it, don't run it.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# Installs whatever Debian package of the lists is missing (sudo when not root). The lists are
# paths from the repository's root; the default is scripts/packages.txt.
ensure_packages() {
    local wanted missing=() lists=("$@")
    [ ${#lists[@]} -gt 0 ] || lists=(scripts/packages.txt)
    wanted=$(cd "$ROOT" && grep -h -v -E '^\s*(#|$)' "${lists[@]}")
    for p in $wanted; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the project once, with clang, which the fuzz target needs.
configure_project() {
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@"
    fi
}

# Configures (once) and builds every target.
build_project() {
    configure_project "$@"
    cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

# Configures (once) and builds only the targets named.
build_targets() {
    configure_project
    cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "$@"
}

# LD_PRELOAD for running the window against virtual cameras with a temporary home: the device
# library, nss_wrapper, umockdev's library, in that order (as the tests run; after build_project).
window_preload() {
    local cache=$BUILD_DIR/CMakeCache.txt
    echo "$BUILD_DIR/vcam/libvcam.so:$(sed -n 's/^NSS_WRAPPER_LIBRARY:FILEPATH=//p' "$cache"):$(sed -n 's/^VCAM_UMOCKDEV_PRELOAD:FILEPATH=//p' "$cache")"
}
