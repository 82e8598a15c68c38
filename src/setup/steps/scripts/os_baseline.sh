# xz-utils, which the toolchain's .tar.xz runtimes need: installed when missing (with a fresh
# package list when the first try fails), then reported as present or missing.
command -v xz >/dev/null 2>&1 ||
  timeout -k 10 120 sudo -n env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 install -y xz-utils </dev/null >/dev/null 2>&1 ||
  timeout -k 10 300 sudo -n env DEBIAN_FRONTEND=noninteractive sh -c 'apt-get -o DPkg::Lock::Timeout=60 update -y && apt-get -o DPkg::Lock::Timeout=60 install -y xz-utils' </dev/null >/dev/null 2>&1
command -v xz >/dev/null 2>&1 && echo present || echo missing
