#!/bin/sh
# journalctl as the collector's journal receiver runs it: the collector's
# unit puts this file's folder first on its PATH. It runs the system's
# journalctl with the receiver's arguments and two more:
#   --merge, always: from systemd 251 on, journalctl --follow reads the
#     current boot alone unless told to merge, so after a reboot the
#     receiver would go on from the new boot's first entry, and whatever
#     the previous boot wrote after the collector stopped (the lines that
#     say why the host went down) would never be read;
#   --no-tail, when the receiver resumes after a cursor: --follow shows
#     ten entries after the cursor, then waits for a new one before it
#     shows the rest.
# Without a cursor (the collector's first start on the host) the receiver
# begins at the end, as journalctl --follow does.
for argument in "$@"; do
  if [ "$argument" = --after-cursor ]; then
    exec /bin/journalctl --merge --no-tail "$@"
  fi
done
exec /bin/journalctl --merge "$@"
