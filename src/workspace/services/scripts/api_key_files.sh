# The signed-in API key in its two layers: ~velk/.velk/api-key (0600 velk, survives restarts) and
# /run/velk/api-key (0640 root:velk, brought back at each boot by the tmpfiles rule). With
# WITH_KEY=1 the key arrives on standard input, written as received; without it only the folders
# and the rule are made. Modes are set as each file is created. Prints PERSIST_OK.
set -e
mkdir -p /home/velk/.velk
chown velk:velk /home/velk/.velk
install -d -m 0750 -o root -g velk /run/velk
if [ "${WITH_KEY:-0}" = 1 ]; then
    umask 077
    cat > /home/velk/.velk/api-key.new
    chown velk:velk /home/velk/.velk/api-key.new
    chmod 600 /home/velk/.velk/api-key.new
    mv -f /home/velk/.velk/api-key.new /home/velk/.velk/api-key
    install -m 0640 -o root -g velk /home/velk/.velk/api-key /run/velk/.api-key.new
    mv -f /run/velk/.api-key.new /run/velk/api-key
fi
umask 022
printf '%s\n' 'd /run/velk 0750 root velk -' 'C /run/velk/api-key 0640 root velk - /home/velk/.velk/api-key' \
    > /etc/tmpfiles.d/velk-api-key.conf.new
mv -f /etc/tmpfiles.d/velk-api-key.conf.new /etc/tmpfiles.d/velk-api-key.conf
echo PERSIST_OK
