#!/usr/bin/env bash
# Builds GStreamer's WebRTC stack for mingw-w64 (shared DLLs, posix threads) from Debian's own
# source packages, once, into a cache folder outside the checkout, and prints that folder:
# GLib and what it needs (zlib, libffi, PCRE2, a stub libintl), GStreamer, gst-plugins-base (app,
# rtp, sdp), -good (rtpmanager, rtp, udp), libsrtp2, libnice with its GStreamer plugin and -bad
# (webrtc, dtls, srtp, sctp), over the static OpenSSL of scripts/win32-deps.sh.
#
#   scripts/win32-gstreamer.sh       prints the prefix, building it first when it is not cached
#
# The cache key holds the Debian versions of every source package, the cross compiler's version,
# the OpenSSL prefix's own key and a digest of this script and of scripts/debian-sources.sh. An
# interrupted build resumes at the package it stopped in. Meson never downloads a fallback
# (--wrap-mode=nodownload): everything it needs is built here.
#
# Environment: TESVAN_WIN32_DEPS_CACHE (as for scripts/win32-deps.sh, whose cache this shares),
# JOBS (default: nproc). Progress goes to standard error; the prefix alone to standard output.
set -euo pipefail

script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
here="$(dirname "$script")"
jobs="${JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"

say() { echo "win32-gstreamer: $*" >&2; }
fail() { say "$*"; exit 1; }

for tool in "$cc" "$host-g++-posix" "$host-ar" "$host-objdump" "$host-strip" apt-get dpkg-source make \
    meson ninja pkg-config flex bison; do
    command -v "$tool" >/dev/null || fail "missing $tool (see scripts/packages.txt)"
done

# OpenSSL first (it takes the cache's lock itself).
openssl_prefix="$("$here/win32-deps.sh")"

cache="${TESVAN_WIN32_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesvan-win32-deps}"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# shellcheck source=debian-sources.sh
. "$here/debian-sources.sh"
debian_sources_init
packages=(zlib libffi pcre2 glib2.0 gstreamer1.0 gst-plugins-base1.0 gst-plugins-good1.0 libsrtp2 libnice
    gst-plugins-bad1.0)
# The versions the Linux build runs are preferred, so that both programs have the same stack.
declare -A preferred=([zlib]=zlib1g-dev [libffi]=libffi-dev [pcre2]=libpcre2-dev [glib2.0]=libglib2.0-dev
    [gstreamer1.0]=libgstreamer1.0-dev [gst-plugins-base1.0]=libgstreamer-plugins-base1.0-dev
    [gst-plugins-good1.0]=gstreamer1.0-plugins-good [libsrtp2]=libsrtp2-1 [libnice]=gstreamer1.0-nice
    [gst-plugins-bad1.0]=libgstreamer-plugins-bad1.0-dev)
declare -A version source_dir
key=
for p in "${packages[@]}"; do
    read -r "version[$p]" "source_dir[$p]" < <(fetch_source "$p" "$(installed_source "${preferred[$p]}")")
    key+="$p-${version[$p]}_"
done

recipe="$(cat "$script" "$here/debian-sources.sh" | sha256sum | cut -c1-12)"
compiler="$("$cc" -dumpversion)"
# The package versions make a long name: the folder is named by their digest, and they are listed
# in it (versions.txt).
key="gstreamer-$(echo "${key}gcc-${compiler}_$(basename "$openssl_prefix")" | sha256sum | cut -c1-16)_${recipe}"
prefix="$cache/$key"

if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
fi

started=$SECONDS
work="$cache/$key.work"
# Work folders of other keys are leftovers of a changed recipe.
for old in "$cache"/gstreamer-*.work; do
    [[ -d $old && $old != "$work" ]] && rm -rf "$old"
done
mkdir -p "$work"/{src,build,stamps,logs} "$prefix"/{bin,include,lib/pkgconfig}

for p in "${packages[@]}"; do
    if [[ ! -f $work/src/$p.unpacked ]]; then
        rm -rf "${work:?}/src/$p"
        mkdir -p "$work/src/$p"
        (cd "$work/src/$p" && dpkg-source --no-check -x "${source_dir[$p]}"/*.dsc >/dev/null) ||
            fail "the source package $p did not unpack"
        touch "$work/src/$p.unpacked"
    fi
done
srcdir() { find "$work/src/$1" -mindepth 1 -maxdepth 1 -type d | head -n1; }

cat >"$work/cross.ini" <<EOF
[binaries]
c = '$cc'
cpp = '$host-g++-posix'
ar = '$host-ar'
ranlib = '$host-ranlib'
strip = '$host-strip'
windres = '$host-windres'
nm = '$host-nm'
pkgconfig = 'pkg-config'
cmake = 'false'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'

[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig']

[built-in options]
c_args = ['-I$prefix/include']
cpp_args = ['-I$prefix/include']
c_link_args = ['-L$prefix/lib']
cpp_link_args = ['-L$prefix/lib']
EOF
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=

# step NAME FUNCTION: runs FUNCTION once (a stamp in the work folder), its output in a log.
step() {
    local name="$1" fn="$2" t0=$SECONDS
    [[ -f $work/stamps/$name ]] && return 0
    say "building $name ($jobs jobs)"
    # Not "( ... ) || fail": set -e does not act inside a subshell whose status is tested.
    set +e
    (set -euo pipefail; "$fn") >"$work/logs/$name.log" 2>&1
    local status=$?
    set -e
    if ((status)); then
        tail -n 40 "$work/logs/$name.log" >&2
        fail "$name did not build (log: $work/logs/$name.log)"
    fi
    say "$name built in $((SECONDS - t0)) s"
    touch "$work/stamps/$name"
}

# meson_package NAME SOURCE OPTIONS...: a configured build folder is kept, so that a rerun resumes.
meson_package() {
    local name="$1" src="$2"
    shift 2
    if [[ ! -f $work/build/$name/.configured ]]; then
        rm -rf "${work:?}/build/$name"
        meson setup --cross-file "$work/cross.ini" --prefix "$prefix" --libdir lib --buildtype release \
            --wrap-mode nodownload -Ddefault_library=shared "$@" "$work/build/$name" "$src"
        touch "$work/build/$name/.configured"
    fi
    ninja -C "$work/build/$name" -j "$jobs"
    meson install -C "$work/build/$name" --no-rebuild
}

# OpenSSL is the static one of the program. Its .pc files keep the Windows libraries it needs in
# Libs.private, which a DLL linking it (libnice, libsrtp2, the dtls plugin) does not get: they are
# moved to Libs in the copies kept here.
openssl() {
    local pc
    for pc in libcrypto libssl openssl; do
        sed -e 's/^Libs: \(.*\)$/Libs: \1 -lws2_32 -lgdi32 -lcrypt32/' "$openssl_prefix/lib/pkgconfig/$pc.pc" \
            >"$prefix/lib/pkgconfig/$pc.pc"
    done
}

# Debian's zlib sources lack win32/ (the makefile and the resource file its CMake build wants): the
# library's files are compiled into zlib1.dll directly (ld exports every symbol when none is marked).
zlib() {
    local src f objects=()
    src="$(srcdir zlib)"
    mkdir -p "$work/build/zlib" && cd "$work/build/zlib"
    cp "$src/zconf.h.in" zconf.h
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees \
        trees uncompr zutil; do
        "$cc" -O2 -DHAVE_UNISTD_H -DHAVE_STDARG_H -I. -I"$src" -c "$src/$f.c" -o "$f.o"
        objects+=("$f.o")
    done
    "$cc" -shared -o zlib1.dll "${objects[@]}" -Wl,--out-implib,libz.dll.a
    cp zlib1.dll "$prefix/bin/" && cp libz.dll.a "$prefix/lib/" && cp "$src/zlib.h" zconf.h "$prefix/include/"
    local v
    v="$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")"
    printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: zlib\nDescription: zlib compression library\nVersion: %s\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
        "$prefix" "$v" >"$prefix/lib/pkgconfig/zlib.pc"
}

autotools_package() {
    local name="$1" src="$2"
    shift 2
    mkdir -p "$work/build/$name" && cd "$work/build/$name"
    "$src/configure" --host="$host" CC="$cc" --prefix="$prefix" --enable-shared --disable-static "$@"
    make -j "$jobs"
    make install
}
libffi() { autotools_package libffi "$(srcdir libffi)" --disable-docs --disable-multi-os-directory; }
pcre2() {
    autotools_package pcre2 "$(srcdir pcre2)" --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 --disable-jit \
        --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline
}

# GLib wants a libintl, and its fallback would be a download. The program translates nothing: a
# static stub whose functions return the message they are given. The format_arg attributes keep
# GLib's -Werror=format-nonliteral quiet, as GNU libintl.h's do.
intl() {
    cat >"$prefix/include/libintl.h" <<'H'
#ifndef TESVAN_STUB_LIBINTL_H
#define TESVAN_STUB_LIBINTL_H
#include <locale.h>
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
#define TESVAN_FA(n) __attribute__((__format_arg__(n)))
char *gettext(const char *msgid) TESVAN_FA(1);
char *dgettext(const char *domain, const char *msgid) TESVAN_FA(2);
char *dcgettext(const char *domain, const char *msgid, int category) TESVAN_FA(2);
char *ngettext(const char *msgid, const char *plural, unsigned long n) TESVAN_FA(1) TESVAN_FA(2);
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n) TESVAN_FA(2) TESVAN_FA(3);
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category)
    TESVAN_FA(2) TESVAN_FA(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
H
    mkdir -p "$work/build/intl" && cd "$work/build/intl"
    cat >intl.c <<'C'
#include <libintl.h>
char *gettext(const char *m) { return (char *)m; }
char *dgettext(const char *d, const char *m) { (void)d; return (char *)m; }
char *dcgettext(const char *d, const char *m, int c) { (void)d; (void)c; return (char *)m; }
char *ngettext(const char *m, const char *p, unsigned long n) { return (char *)(n == 1 ? m : p); }
char *dngettext(const char *d, const char *m, const char *p, unsigned long n) { (void)d; return (char *)(n == 1 ? m : p); }
char *dcngettext(const char *d, const char *m, const char *p, unsigned long n, int c) { (void)d; (void)c; return (char *)(n == 1 ? m : p); }
static char domain[] = "messages";
char *textdomain(const char *d) { (void)d; return domain; }
char *bindtextdomain(const char *d, const char *dir) { (void)d; return (char *)dir; }
char *bind_textdomain_codeset(const char *d, const char *c) { (void)d; return (char *)c; }
C
    "$cc" -O2 -I"$prefix/include" -c intl.c -o intl.o
    "$host-ar" rcs "$prefix/lib/libintl.a" intl.o
}

glib() {
    meson_package glib "$(srcdir glib2.0)" -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false \
        -Dgtk_doc=false -Dxattr=false -Dlibmount=disabled -Dselinux=disabled -Dsysprof=disabled \
        -Dlibelf=disabled -Ddtrace=false -Dsystemtap=false -Dglib_debug=disabled
}

# Of the tools only gst-inspect (and gst-launch) are built, to look at the stack by hand under
# Wine.
gstreamer() {
    local src
    src="$(srcdir gstreamer1.0)"
    sed -i "s/^tools = \['gst-inspect', 'gst-stats', 'gst-typefind'\]/tools = ['gst-inspect']/" "$src/tools/meson.build"
    meson_package gstreamer "$src" -Dtests=disabled -Dexamples=disabled -Dbenchmarks=disabled -Dtools=enabled \
        -Dintrospection=disabled -Dnls=disabled -Dcheck=disabled -Dlibunwind=disabled -Dlibdw=disabled \
        -Ddbghelp=disabled -Dbash-completion=disabled -Ddoc=disabled
}

gst_base() {
    meson_package gst-plugins-base "$(srcdir gst-plugins-base1.0)" -Dauto_features=disabled -Dapp=enabled \
        -Dtools=disabled -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dnls=disabled \
        -Dorc=disabled -Ddoc=disabled
}

# webrtcbin makes rtpstorage and the FEC and RED elements of the rtp plugin for every transceiver.
gst_good() {
    meson_package gst-plugins-good "$(srcdir gst-plugins-good1.0)" -Dauto_features=disabled -Drtpmanager=enabled \
        -Drtp=enabled -Dudp=enabled -Dexamples=disabled -Dtests=disabled -Dnls=disabled -Dorc=disabled -Ddoc=disabled
}

libsrtp2() {
    meson_package libsrtp2 "$(srcdir libsrtp2)" -Dcrypto-library=openssl -Dtests=disabled -Ddoc=disabled \
        -Dpcap-tests=disabled
}

libnice() {
    meson_package libnice "$(srcdir libnice)" -Dcrypto-library=openssl -Dgstreamer=enabled -Dgupnp=disabled \
        -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dgtk_doc=disabled
}

gst_bad() {
    meson_package gst-plugins-bad "$(srcdir gst-plugins-bad1.0)" -Dauto_features=disabled -Dwebrtc=enabled \
        -Ddtls=enabled -Dsrtp=enabled -Dsctp=enabled -Dsctp-internal-usrsctp=enabled \
        -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dnls=disabled \
        -Dorc=disabled -Ddoc=disabled -Dgpl=disabled
}

# The compiler's runtime DLLs that the libraries import.
runtime() {
    local dll path
    for dll in libgcc_s_seh-1.dll libwinpthread-1.dll; do
        path="$("$cc" -print-file-name="$dll")"
        [[ -f $path ]] || path="/usr/$host/lib/$dll"
        [[ -f $path ]] || { echo "no $dll"; return 1; }
        cp "$path" "$prefix/bin/"
    done
}

step openssl openssl
step zlib zlib
step libffi libffi
step pcre2 pcre2
step intl intl
step glib glib
step gstreamer gstreamer
step gst-plugins-base gst_base
step gst-plugins-good gst_good
step libsrtp2 libsrtp2
step libnice libnice
step gst-plugins-bad gst_bad
step runtime runtime

for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done >"$prefix/versions.txt"
echo "openssl $(basename "$openssl_prefix")" >>"$prefix/versions.txt"
touch "$prefix/.complete"
rm -rf "$work"
say "built $prefix in $((SECONDS - started)) s"
echo "$prefix"
