#!/usr/bin/env bash
# Builds OpenSSL and libcurl for mingw-w64 (static, posix threads) from Debian's own source
# packages, once, into a cache folder outside the checkout, and prints that folder.
#
#   scripts/win32-deps.sh            prints the prefix, building it first when it is not cached
#
# The cache key holds the Debian versions of both source packages, the cross compiler's version
# and a digest of this script, so a new version or a changed recipe builds anew and an unchanged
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

# A source list of our own: the machine's apt sources with every binary entry turned into a
# source entry, used for these look-ups only, so the project names no package host. Its index is
# kept in the cache; when it cannot be refreshed (no network) the last one is used.
apt_dir="$cache/apt"
rm -rf "$apt_dir/sources.list" "$apt_dir/sources.list.d"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
sources="$apt_dir/sources.list"
: >"$sources"
shopt -s nullglob
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [[ -f $list ]]; then sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list" >>"$sources"; fi
done
for file in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
shopt -u nullglob
apt_options=(-o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root")
apt-get -qq "${apt_options[@]}" update >&2 || say "could not refresh the source index; using the last one"

# Sources are kept in the cache too. Candidates in order: the version the Linux build links, then
# the others of the index, newest first; the first one whose sources are cached or can be
# fetched is used (a mirror may list a version it no longer serves).
fetch_source() {
    local package="$1" installed="$2" v dir
    local -a versions ordered=()
    mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc --only-source "$package" 2>/dev/null |
        sed -n 's/^Version: //p' | sort -u)
    for v in "${versions[@]}"; do [[ $v == "$installed" ]] && ordered+=("$v"); done
    while read -r v; do [[ $v != "$installed" ]] && ordered+=("$v"); done < <(
        for v in "${versions[@]}"; do echo "$v"; done | sort -r -V)
    for v in "${ordered[@]}"; do
        dir="$cache/sources/$package-${v//[^A-Za-z0-9._+-]/_}"
        if [[ ! -f $dir/.complete ]]; then
            rm -rf "$dir" && mkdir -p "$dir"
            (cd "$dir" && apt-get -qq "${apt_options[@]}" source --download-only "$package=$v" >/dev/null 2>&1) ||
                { say "cannot fetch $package $v; trying the next version"; rm -rf "$dir"; continue; }
            touch "$dir/.complete"
        fi
        echo "$v $dir"
        return
    done
    fail "no source package $package could be fetched from the machine's apt sources"
}
installed_source() { dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true; }
read -r openssl_version openssl_sources < <(fetch_source openssl "$(installed_source libssl-dev)")
read -r curl_version curl_sources < <(fetch_source curl "$(installed_source libcurl4-openssl-dev)")

recipe="$(sha256sum "$script" | cut -c1-12)"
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
