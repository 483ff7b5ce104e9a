# Shell pieces for asking Debian's archive through the ordinary apt client
# with a private apt state, so the machine's own configuration and package
# lists are left alone.  Sourced by scripts/fetch-deps and scripts/bench;
# they set $state (a directory of their own) before calling anything here.
# Nothing here names a mirror: the entries are derived from the machine's
# configured Debian sources.

private_apt_init() {
    mkdir -p "$state/lists/partial" "$state/sources" "$state/archives"
}

# The configured Debian entries, as deb-src entries (kind deb-src, the
# default) or as they are (kind deb).  deb822 files: every "Types: deb"
# stanza; one-line files: every "deb " line.
configured_sources() {
    kind=${1:-deb-src}
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v kind="$kind" 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /URIs:[^\n]*debian/ {
                 sub(/Types:[^\n]*/, "Types: " kind); print }' "$f"
    done > "$state/sources/configured.sources"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n "s/^[[:space:]]*deb[[:space:]]\(.*debian.*\)/$kind \1/p" "$f"
    done > "$state/sources/configured.list"
}

# The mirror does not always carry every file of the configured release's
# source packages; as a second choice the same mirrors are asked for the next
# Debian release's.
extra_suite=trixie
next_release_sources() {
    awk -v s="$extra_suite" 'BEGIN{RS=""; ORS="\n\n"} /Suites:/ && !/security/ {
             sub(/Suites:[^\n]*/, "Suites: " s); print; exit }' \
        "$state/sources/configured.sources" > "$state/sources/next.sources"
}

# Extra apt options (for instance another architecture) go in $apt_extra.
apt_opts() {
    echo "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$state/sources" \
         "-o Dir::State::Lists=$state/lists -o Dir::Cache=$state/cache" \
         "-o APT::Sandbox::User=root -o Debug::NoLocking=1 ${apt_extra:-}"
}

apt_update() {
    # shellcheck disable=SC2046
    apt-get $(apt_opts) -qq update
}
