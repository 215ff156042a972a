#!/usr/bin/env bash
# Unpacks Debian's source package of a library that the Linux build links,
# at the very version installed here, for the Windows cross build to compile.
# Usage: cmake/windows/debian-source.sh <folder> <installed package>
# Prints the unpacked source folder (<folder>/<source>-<upstream version>).
#
# apt runs with a configuration of its own inside <folder>/apt: a source list
# with deb-src entries for the Debian archives this machine already uses, and
# its own lists and cache folders, so the machine's apt set-up is never
# changed.  A source that is already unpacked is not fetched again.
set -euo pipefail

DEST="$(realpath -m "$1")"
PACKAGE="$2"

source_name="$(dpkg-query -W -f='${source:Package}' "$PACKAGE")"
version="$(dpkg-query -W -f='${source:Version}' "$PACKAGE")"
upstream="${version#*:}"
upstream="${upstream%-*}"
tree="$DEST/$source_name-$upstream"
stamp="$tree/.zarv-source-$version"
if [ -e "$stamp" ]; then
  echo "$tree"
  exit 0
fi

APT="$DEST/apt"
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$DEST/work"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The Debian archives and suites of this machine's own package sources.
apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
  awk '$1 ~ /^https?:\/\/[^ ]*\/debian(-security)?\/?$/' | sort -u |
  while read -r uri suite; do
    echo "deb-src [signed-by=$keyring] $uri $suite main"
  done >"$APT/sources.list"
if [ ! -s "$APT/sources.list" ]; then
  echo "debian-source.sh: this machine's apt uses no Debian archive to take the source of $PACKAGE from" >&2
  exit 1
fi
opts=(-q -o "Dir::Etc::SourceList=$APT/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache"
      -o APT::Sandbox::User=root -o Debug::NoLocking=1)
# The lists are fetched once per build folder, and again when they lack the
# version (a newer security update was installed meanwhile).
if ! (cd "$DEST/work" && apt-get "${opts[@]}" source --download-only "$source_name=$version" >&2); then
  apt-get "${opts[@]}" update >&2
  (cd "$DEST/work" && apt-get "${opts[@]}" source --download-only "$source_name=$version" >&2)
fi
rm -rf "$tree"
dsc="$(ls "$DEST/work/${source_name}_${version#*:}.dsc")"
dpkg-source --no-check -x "$dsc" "$tree" >&2
touch "$stamp"
echo "$tree"
