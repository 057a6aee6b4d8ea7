#!/usr/bin/env bash
# Builds OpenSSL and libcurl for mingw-w64 (static, posix threads) from Debian's own source
# packages, once, into a cache folder outside the checkout, and prints that folder.
#
#   scripts/win32-deps.sh            prints the prefix, building it first when it is not cached
#
# The cache key holds the Debian versions of both source packages, the cross compiler's version
# and a digest of this script and of scripts/debian-sources.sh, so a new version or a changed recipe builds anew and an unchanged
# one is reused.
#
# Environment: TESVAN_WIN32_DEPS_CACHE (default: $XDG_CACHE_HOME or ~/.cache, then tesvan-win32-deps),
# JOBS (default: nproc). Progress goes to standard error; the prefix alone to standard output.
set -euo pipefail

script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
jobs="${JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"

say() { echo "win32-deps: $*" >&2; }
fail() { say "$*"; exit 1; }

for tool in "$cc" "$host-ar" "$host-ranlib" apt-get dpkg-source make perl; do
    command -v "$tool" >/dev/null || fail "missing $tool (see scripts/packages.txt)"
done

cache="${TESVAN_WIN32_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesvan-win32-deps}"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# shellcheck source=debian-sources.sh
. "$(dirname "$script")/debian-sources.sh"
debian_sources_init
read -r openssl_version openssl_sources < <(fetch_source openssl "$(installed_source libssl-dev)")
read -r curl_version curl_sources < <(fetch_source curl "$(installed_source libcurl4-openssl-dev)")

recipe="$(cat "$script" "$(dirname "$script")/debian-sources.sh" | sha256sum | cut -c1-12)"
compiler="$("$cc" -dumpversion)"
key="openssl-${openssl_version}_curl-${curl_version}_gcc-${compiler}_${recipe}"
key="${key//[^A-Za-z0-9._+-]/_}"
prefix="$cache/$key"

if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
fi

started=$SECONDS
work="$cache/$key.work"
rm -rf "$prefix" "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT

say "unpacking openssl $openssl_version and curl $curl_version"
for dsc in "$openssl_sources"/*.dsc "$curl_sources"/*.dsc; do
    (cd "$work/src" && dpkg-source --no-check -x "$dsc" >/dev/null)
done
openssl_dir="$(find "$work/src" -maxdepth 1 -type d -name 'openssl-*' | head -n1)"
curl_dir="$(find "$work/src" -maxdepth 1 -type d -name 'curl-*' | head -n1)"
[[ -d $openssl_dir && -d $curl_dir ]] || fail "the source packages did not unpack"

step=$SECONDS
say "building OpenSSL ($jobs jobs)"
(
    cd "$openssl_dir"
    # The program carries its own CA bundle and loads nothing from disk: no configuration file,
    # engine or provider module is read from a folder that a user of the PC could plant it in.
    ./Configure mingw64 no-shared no-tests no-dso no-engine no-autoload-config \
        --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
        --openssldir="C:/Program Files/Common Files/SSL"
    make -j "$jobs" build_libs
    make install_dev
) >"$work/openssl.log" 2>&1 || { tail -n 40 "$work/openssl.log" >&2; fail "OpenSSL did not build"; }
say "OpenSSL built in $((SECONDS - step)) s"

step=$SECONDS
say "building libcurl ($jobs jobs)"
(
    cd "$curl_dir"
    # HTTP(S) and proxies only; the program has its own CA bundle and compresses nothing.
    ./configure --host="$host" CC="$cc" \
        CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lcrypt32 -lws2_32 -lbcrypt" \
        --prefix="$prefix" --disable-shared --enable-static --with-openssl="$prefix" \
        --without-ca-bundle --without-ca-path --without-ca-fallback \
        --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
        --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-libssh2 --without-librtmp \
        --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
        --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
        --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-libcurl-option
    make -j "$jobs" -C lib
    make -C lib install
    make -C include install
) >"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; fail "libcurl did not build"; }
say "libcurl built in $((SECONDS - step)) s"

printf 'openssl %s\ncurl %s\n' "$openssl_version" "$curl_version" >"$prefix/versions.txt"
touch "$prefix/.complete"
say "built $prefix in $((SECONDS - started)) s"
echo "$prefix"
