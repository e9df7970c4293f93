# Sourced by the scripts that build from Debian's source packages
# (static-openssl, static-curl, httplib-source). Expects log() and $sudo from the caller.

# The Debian entries this system installs from, as deb-src entries, so that
# `apt-get source PACKAGE` takes the source of exactly the version the system
# has. Each file holds the format its name promises: deb-src stanzas derived
# from deb822 files go into sign-deb-src.sources, deb-src lines derived from
# one-line lists into sign-deb-src.list (apt refuses a one-line entry in a
# .sources file, and from then on every apt-get fails). Only entries of
# Debian's archive are derived: other repositories seldom serve sources.
#
# Where the files go is apt's own configuration (Dir::Etc::sourcelist and
# Dir::Etc::sourceparts, so APT_CONFIG is honoured). After writing them,
# `apt-get update` must succeed; if it does not, both files are removed (they
# hold nothing but what this function derived, so apt is as it was before
# sign touched it, also where an earlier, faulty file of ours had broken it)
# and the function fails: apt is never left broken.
ensure_deb_src() {
  local package=$1
  if apt-get source --print-uris "$package" >/dev/null 2>&1; then return; fi
  local sourcelist sourceparts
  eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f sourceparts Dir::Etc::sourceparts/d)"
  sourceparts=${sourceparts%/}
  local ours_sources=$sourceparts/sign-deb-src.sources ours_list=$sourceparts/sign-deb-src.list
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/sign-deb-src.XXXXXX")

  # deb822 files: every enabled stanza of Types: deb (without deb-src
  # already) whose URIs are Debian's becomes a deb-src stanza.
  local f
  for f in "$sourceparts"/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$ours_sources" ] && continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         function field(name,   m) {
           return match($0, "(^|\n)" name ":[ \t]*[^\n]*") ? substr($0, RSTART, RLENGTH) : ""
         }
         {
           types = field("Types"); uris = field("URIs"); enabled = field("Enabled")
           if (types !~ /[: \t]deb([ \t]|$)/ || types ~ /deb-src/) next
           if (enabled ~ /:[ \t]*no[ \t]*$/) next
           if (uris !~ /(debian\.org|\/debian(-security)?\/?)([ \t]|$)/) next
           sub(/Types:[^\n]*/, "Types: deb-src")
           print
         }' "$f" >>"$work/sources"
  done
  # One-line lists: every "deb" line of Debian's archive becomes a "deb-src"
  # line (options in brackets kept).
  for f in "$sourcelist" "$sourceparts"/*.list; do
    [ -e "$f" ] || continue
    [ "$f" = "$ours_list" ] && continue
    awk '$1 == "deb" {
           uri = $2
           if (uri ~ /^\[/) { for (i = 2; i <= NF && $i !~ /\]$/; i++) ; uri = $(i + 1) }
           if (uri !~ /(debian\.org|\/debian(-security)?\/?)$/) next
           sub(/^[ \t]*deb[ \t]/, "deb-src "); print
         }' "$f" >>"$work/list"
  done
  if [ ! -s "$work/sources" ] && [ ! -s "$work/list" ]; then
    rm -rf "$work"
    log "no Debian entries found in $sourcelist or $sourceparts to derive deb-src entries from"
    return 1
  fi

  if [ -s "$work/sources" ]; then
    log "adding deb-src entries ($ours_sources)"
    $sudo install -m 0644 "$work/sources" "$ours_sources"
  else
    $sudo rm -f "$ours_sources"
  fi
  if [ -s "$work/list" ]; then
    log "adding deb-src entries ($ours_list)"
    $sudo install -m 0644 "$work/list" "$ours_list"
  else
    $sudo rm -f "$ours_list"
  fi
  if ! $sudo apt-get update -qq 2>"$work/update.log" || grep -q '^E:' "$work/update.log"; then
    cat "$work/update.log" >&2
    log "apt-get update failed with the deb-src entries; removing $ours_sources and $ours_list again"
    $sudo rm -f "$ours_sources" "$ours_list"
    rm -rf "$work"
    return 1
  fi
  cat "$work/update.log" >&2
  rm -rf "$work"
}
