#!/usr/bin/env bash
# Writes the manual page agngener(1), gzipped, from the program's own --help texts: help2man
# reads the top-level help and version, and each subcommand's help becomes a section.
# Usage: make_manpage.sh AGNGENER OUT.1.gz
set -euo pipefail
bin=$1
out=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT

# roff: a backslash is written doubled, a line that starts with "." or "'" is guarded.
roff_text() { sed -e 's/\\/\\\\/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

{
  echo '[SUBCOMMANDS]'
  for command in $("$bin" --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1}'); do
    echo ".SS $command"
    echo '.nf'
    # The usage line names the program as installed, not the build folder's copy.
    "$bin" "$command" --help | sed "s|^Usage: $bin |Usage: agngener |" | roff_text
    echo '.fi'
  done
  cat <<'TEXT'
[FILES]
.TP
.I /etc/agngener/agngener.conf
the site settings that the packaged service reads
.TP
.I /etc/agngener/ardeno.ini, /etc/agngener/pelvor.ini
the suites' INI files on drive C: (unless C: is mapped elsewhere)
[SEE ALSO]
.I /usr/share/doc/agngener/ADMIN.md
TEXT
} >"$include"

help2man --no-info --no-discard-stderr --section=1 \
  --name='launch pages of the ERP and HR suites: server, site check, offline render' \
  --include="$include" "$bin" | gzip -9n >"$out"
