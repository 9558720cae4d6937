#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the command-line
# host need (plasma-workspace-wallpapers: the photos of the demo and of the scene tests;
# opencv-data: the stump cascades the face verification tables are converted from; opencv-doc,
# python3-skimage, libopencv-objdetect-dev, libopencv-videoio-dev: the face measurement's
# images and its OpenCV comparison).
# Recommended packages are left out: on a fresh machine they added some 260 packages (GTK,
# fonts, Python test tools) that nothing here uses. Whatever the build, the tests or the
# measurements need is named in the list.
# Packages already present are not fetched again, so this runs offline once set up.
# --arm adds the cross compiler and the user-mode emulator for the 32-bit ARM preset (only
# the cross toolchain: the armhf multiarch architecture is not enabled, its C library would
# not match the toolchain's). Any other argument is taken as one more package name.
set -euo pipefail
packages=(cmake ninja-build make g++ googletest libgtest-dev libbenchmark-dev libyuv-dev libjpeg-dev libpng-dev plasma-workspace-wallpapers libopencv-imgproc-dev libopencv-video-dev libopencv-calib3d-dev libopencv-stitching-dev libopencv-imgcodecs-dev opencv-data opencv-doc python3-skimage libopencv-objdetect-dev libopencv-videoio-dev)
# libexif-dev: the command-line host reads the view angle from the photos' EXIF.
packages+=(libexif-dev)
# pkgconf: the install check builds a consumer through the installed pkg-config file.
packages+=(pkgconf)
for arg in "$@"; do
  case "$arg" in
    --arm) packages+=(g++-arm-linux-gnueabihf qemu-user) ;;
    *) packages+=("$arg") ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
