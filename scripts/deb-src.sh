# Sourced by the scripts that build from Debian's source packages
# (static-curl, httplib-source). Expects log() and $sudo from the caller.

# The Debian entries this system installs from, as deb-src entries, so that
# `apt-get source PACKAGE` takes the source of exactly the version the system
# has.
ensure_deb_src() {
  local package=$1
  local list=/etc/apt/sources.list.d/sign-deb-src.sources
  if apt-get source --print-uris "$package" >/dev/null 2>&1; then return; fi
  log "adding deb-src entries ($list)"
  local tmp
  tmp=$(mktemp)
  # deb822 files: every stanza of Types: deb becomes a deb-src stanza.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$list" ] && continue
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  # One-line lists: every "deb" line becomes a "deb-src" line.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^deb[[:space:]].*debian' "$f" | sed 's/^deb[[:space:]]/deb-src /' >>"$tmp" || true
  done
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    log "no Debian entries found in /etc/apt to derive deb-src entries from"
    exit 1
  fi
  $sudo install -m 0644 "$tmp" "$list"
  rm -f "$tmp"
  $sudo apt-get update -qq
}
