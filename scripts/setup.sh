#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Idempotent: quick when all is there.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
      g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
      wine wine64 wine32:i386 gcc-multilib socat python3
      libcli11-dev nlohmann-json3-dev  # header-only, for the shipped programs (never the DLL)
      prometheus curl  # the metrics endpoint's tests
      python3-jsonschema  # the JSON answers against docs/schema/
      chromium fonts-dejavu-core  # the status page's test: a real browser renders it
      llvm lld mono-mcs  # the MSVC import library's and the .NET example's tests
      mono-runtime libnunit-cil-dev nunit-console  # the .NET library's NUnit suite under mono
      wixl msitools)  # the MSI package
for p in "${pkgs[@]}"; do have "$p" || need+=("$p"); done

# Only when something is missing: the package lists are then refreshed first,
# since a newly added i386 architecture has none and old lists can name
# versions the mirror no longer holds.
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${#need[@]} Debian packages (on a fresh machine 2 to 5 minutes): ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
