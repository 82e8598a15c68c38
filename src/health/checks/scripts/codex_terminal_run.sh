# Runs the Codex terminal probe from the project folder: $1 is the probe program (Python, base64),
# $2 its launches (JSON, base64), $3 the Codex program whose version follows the probe's answer.
cd ~/project 2>/dev/null || cd ~
printf %s "$1" | base64 -d | python3 - "$2"
"$3" --version 2>/dev/null | head -1
