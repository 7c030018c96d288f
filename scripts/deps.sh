# Sourced by run.sh and test.sh: installs the Debian packages a fresh machine lacks.

PELMOR_BUILD_PACKAGES="build-essential cmake ninja-build pkg-config zlib1g-dev nlohmann-json3-dev libgtkmm-3.0-dev libcairo2-dev libpango1.0-dev"
PELMOR_TEST_PACKAGES="libgtest-dev libgmock-dev lld qemu-utils strace e2fsprogs dosfstools mtools exfatprogs ntfs-3g xfsprogs btrfs-progs apfsprogs fdisk thin-provisioning-tools cryptsetup-bin util-linux lvm2 xorriso hfsutils hfsplus exfat-fuse python3 python3-pil webp gifsicle apngasm golang-golang-x-net-dev python3-tinycss2 python3-cssselect python3-soupsieve python3-bs4 fonts-dejavu-core fonts-dejavu-extra xz-utils xvfb xauth xdotool x11-utils openbox wmctrl xclip imagemagick adwaita-icon-theme librsvg2-bin python3-gi gir1.2-atspi-2.0 at-spi2-core dbus-daemon"

pelmor_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
