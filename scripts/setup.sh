#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libssl-dev libbrotli-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libarchive-tools msitools wixl rpm rpm2cpio cpio dpkg-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver minisign python3 imagemagick
  librsvg2-bin icnsutils
  chromium chromium-driver python3-selenium python3-pytest xdotool at-spi2-core python3-gi gir1.2-atspi-2.0
  g++-mingw-w64-x86-64-posix wine wine64
)

# npm fetches the page's fonts; a machine whose Node.js already brings it keeps that one.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Third-party page files (fonts) and test tools (axe-core) come from the npm registry, pinned by
# version and SHA-256, unpacked into a cache outside the source tree: never committed.
npm_cache="${MORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane}/npm"
fetch_npm() {
  local spec=$1 sum=$2
  local dir="$npm_cache/$spec"
  [ -f "$dir/.complete" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
  local tgz=("$tmp"/*.tgz)
  if ! echo "$sum  ${tgz[0]}" | sha256sum -c --quiet -; then
    echo "setup: $spec does not have its pinned SHA-256; refusing it" >&2
    rm -rf "$tmp"
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "${tgz[0]}" -C "$dir" --strip-components=1 --no-same-owner
  touch "$dir/.complete"
  rm -rf "$tmp"
}
fetch_npm firacode@6.2.0 1b0f1c1ee893132ef18363b7d255964cb1fd7d616187776ca9efa88929dc99db
fetch_npm @expo-google-fonts/instrument-sans@0.4.2 ceb7331a4f1f88a495bceb46427df7b27971ba2fbbb4612c588b01531ef2b727
fetch_npm axe-core@4.14.1 e6b0ce02b84d892e2e33e403485e7f3d6c29e2be6df65daf44d89ba564139745
