#!/bin/sh
# The compatibility layer of make run: the sample release's ashita-cli.exe is
# a shell script standing in for Ashita's loader, so this stands in for wine
# and runs it in the same process, as wine runs the real one.
exec /bin/sh "$@"
