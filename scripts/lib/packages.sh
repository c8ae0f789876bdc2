# What the scripts need from Debian, and how it is installed when missing.
# Sourced by scripts/test and scripts/try: install_missing installs what is
# not there yet (as root, or through sudo) and does nothing otherwise.

# Each package with what shows it is there: a command, or a file (a glob).
# A machine may have a command from elsewhere (node with its own npm): then
# the package is not needed, and installing it could conflict.
packages=(
    "g++ g++" "clang clang++" "cmake cmake" "ninja-build ninja"
    "googletest /usr/src/googletest/CMakeLists.txt"
    "libgtest-dev /usr/include/gtest/gtest.h" "libgmock-dev /usr/include/gmock/gmock.h"
    "mosquitto /usr/sbin/mosquitto" "mosquitto-clients mosquitto_sub"
    "libssl-dev /usr/include/openssl/ssl.h" "openssl openssl" "man-db man" "groff-base nroff"
    "nlohmann-json3-dev /usr/include/nlohmann/json.hpp"
    "python3 python3" "nodejs node" "npm npm" "procps ps"
    "dpkg-dev dpkg-shlibdeps" "lintian lintian"
    "bash-completion /usr/share/bash-completion/bash_completion" "zsh zsh"
    "libclang-rt-14-dev /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

present() {
    if [[ $1 == /* ]]; then compgen -G "$1" >/dev/null; else command -v "$1" >/dev/null; fi
}

# install_missing [PACKAGE...]: those named, or every package above.
install_missing() {
    local missing=() entry wanted=" $* "
    for entry in "${packages[@]}"; do
        [ $# -eq 0 ] || [[ $wanted == *" ${entry%% *} "* ]] || continue
        present "${entry#* }" || missing+=("${entry%% *}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}

