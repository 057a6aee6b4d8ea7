# Sourced by the Windows dependency scripts: fetches Debian source packages through the machine's
# own apt sources, kept in a cache folder. The caller sets `cache` and defines `say` and `fail`.
#
#   debian_sources_init          makes the source list and refreshes its index (the last one is
#                                used when it cannot be refreshed)
#   fetch_source PACKAGE [VER]   prints "<version> <folder of the .dsc and its files>"

# A source list of our own: the machine's apt sources with every binary entry turned into a
# source entry, used for these look-ups only, so the project names no package host.
debian_sources_init() {
    apt_dir="$cache/apt"
    rm -rf "$apt_dir/sources.list" "$apt_dir/sources.list.d"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
    local sources="$apt_dir/sources.list" list file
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
}

# Candidates in order: the preferred version (the one the Linux build links), then the others of
# the index, newest first; the first one whose sources are cached or can be fetched is used (a
# mirror may list a version it no longer serves).
fetch_source() {
    local package="$1" preferred="${2:-}" v dir
    local -a versions ordered=()
    mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc --only-source "$package" 2>/dev/null |
        sed -n 's/^Version: //p' | sort -u)
    for v in "${versions[@]}"; do [[ $v == "$preferred" ]] && ordered+=("$v"); done
    while read -r v; do [[ $v != "$preferred" ]] && ordered+=("$v"); done < <(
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
