# Shell functions for fetching Debian packages with the ordinary apt client
# and an apt state of our own, so that the machine's apt configuration, its
# package lists and its installed packages are never touched.  The sources
# are derived from the machine's configured Debian sources; nothing here
# names a mirror.  Sourced by scripts/fetch-deps, scripts/fetch-firmware and
# scripts/bench:
#
#     . "$root/scripts/private-apt.sh"
#     private_apt_init DIR          # the private state lives in DIR
#     private_apt_sources deb-src   # the configured releases, as deb-src
#     private_apt_suite deb trixie  # one more: another suite, same mirror
#     private_apt_update
#     apt-get $(private_apt_opts) download PACKAGE

private_apt_init() {
    private_apt_state=$1
    mkdir -p "$private_apt_state/lists/partial" "$private_apt_state/sources" \
             "$private_apt_state/cache/archives/partial"
    rm -f "$private_apt_state/sources/"*.sources "$private_apt_state/sources/"*.list
}

# Every configured Debian source of the machine, with its entries turned into
# TYPE ("deb" or "deb-src").  deb822 files: every "Types: deb" stanza; one-line
# files: every "deb " line.
private_apt_sources() {
    _pa_type=$1
    for _pa_f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$_pa_f" ] || continue
        awk -v t="$_pa_type" 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /URIs:[^\n]*debian/ {
                 sub(/Types:[^\n]*/, "Types: " t); print }' "$_pa_f"
    done > "$private_apt_state/sources/configured.sources"
    for _pa_f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$_pa_f" ] || continue
        sed -n "s/^[[:space:]]*deb[[:space:]]\(.*debian.*\)/$_pa_type \1/p" "$_pa_f"
    done > "$private_apt_state/sources/configured.list"
}

# Another Debian release from the first configured Debian mirror that is not
# the security archive: its entry as TYPE with SUITE as the only suite.
private_apt_suite() {
    _pa_type=$1 _pa_suite=$2
    _pa_out="$private_apt_state/sources/suite-$_pa_suite.sources"
    for _pa_f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$_pa_f" ] || continue
        awk -v t="$_pa_type" -v s="$_pa_suite" 'BEGIN{RS=""; ORS="\n\n"}
                 /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /URIs:[^\n]*debian/ && /Suites:/ && !/security/ {
                 sub(/Types:[^\n]*/, "Types: " t); sub(/Suites:[^\n]*/, "Suites: " s); print; exit }' "$_pa_f"
    done | awk 'BEGIN{RS=""; ORS="\n\n"} NR == 1' > "$_pa_out"
    if [ ! -s "$_pa_out" ]; then
        rm -f "$_pa_out"
        # One-line form: deb [options] URI SUITE COMPONENTS...
        for _pa_f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$_pa_f" ] || continue
            grep -E '^[[:space:]]*deb[[:space:]].*debian' "$_pa_f" | grep -v security || true
        done | head -n 1 | awk -v t="$_pa_type" -v s="$_pa_suite" '{
                 i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                 $1 = t; $(i + 1) = s; print }' > "$private_apt_state/sources/suite-$_pa_suite.list"
        [ -s "$private_apt_state/sources/suite-$_pa_suite.list" ] || {
            echo "error: no configured Debian source to derive the $_pa_suite suite from" >&2
            return 1
        }
    fi
}

# Drops the entries private_apt_suite added.
private_apt_no_suites() {
    rm -f "$private_apt_state/sources/suite-"*
}

# Further options (another architecture, say) go in $private_apt_extra.
private_apt_opts() {
    echo "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$private_apt_state/sources" \
         "-o Dir::State::Lists=$private_apt_state/lists -o Dir::Cache=$private_apt_state/cache" \
         "-o APT::Sandbox::User=root -o Debug::NoLocking=1 ${private_apt_extra:-}"
}

private_apt_update() {
    # shellcheck disable=SC2046
    apt-get $(private_apt_opts) -qq update
}
