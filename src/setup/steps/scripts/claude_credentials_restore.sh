# Writes standard input as the Claude credentials file: private from the first byte, complete
# before it takes the place of the old one.
set -e
umask 077
mkdir -p /home/velk/.claude
cat > /home/velk/.claude/.credentials.json.new
chmod 600 /home/velk/.claude/.credentials.json.new
mv -f /home/velk/.claude/.credentials.json.new /home/velk/.claude/.credentials.json
