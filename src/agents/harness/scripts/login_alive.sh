# alive=1 when the session at $b still runs: its recorder, or a process of the tool's own session.
# The numbers are read back as digits only.
alive=0
p=$(cat "$b.pid" 2>/dev/null)
case "$p" in ''|*[!0-9]*) ;; *) kill -0 "$p" 2>/dev/null && alive=1;; esac
s=$(cat "$b.sid" 2>/dev/null)
case "$s" in ''|*[!0-9]*) ;; *) kill -0 -- "-$s" 2>/dev/null && alive=1;; esac
