#!/usr/bin/env bash
# Makes what ships from a release build's HeronVPN.exe: the stripped program
# (its debug information kept beside the build's copy), the per-machine
# installer HeronVPN.msi and a portable zip, both signed when a certificate
# is given.
# Usage: tools/package.sh --exe FILE --out DIR --version X.Y.Z
#          [--wintun FILE] [--cert PEM --key PEM] [--name NAME]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe= out= version= wintun= cert= key= name=HeronVPN
while (($#)); do
  case $1 in
    --exe) exe=$2 ;; --out) out=$2 ;; --version) version=$2 ;; --wintun) wintun=$2 ;;
    --cert) cert=$2 ;; --key) key=$2 ;; --name) name=$2 ;;
    *) echo "package: unknown option $1"; exit 2 ;;
  esac
  shift 2
done
[[ -f $exe && -n $out && $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "usage: package.sh --exe FILE --out DIR --version X.Y.Z [--wintun FILE] [--cert PEM --key PEM]"; exit 2; }
[[ -z $wintun || -f $wintun ]] || { echo "package: no wintun.dll at $wintun"; exit 1; }
[[ -z $cert || -f $key ]] || { echo "package: a certificate needs its key (--key)"; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Stripped, with a link to its debug information, which stays in the build.
debug=$exe.debug
x86_64-w64-mingw32-objcopy --only-keep-debug "$exe" "$debug"
x86_64-w64-mingw32-objcopy --strip-all --add-gnu-debuglink="$debug" "$exe" "$stage/HeronVPN.exe"

# A signature with no time-stamp: nothing is fetched from the network.
sign() {  # in out
  rm -f "$2"
  if [[ -n $cert ]]; then
    osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n Tarn -i https://tarn.invalid/ \
      -in "$1" -out "$2" >/dev/null
  else
    cp "$1" "$2"
  fi
}
sign "$stage/HeronVPN.exe" "$stage/signed.exe"
mv "$stage/signed.exe" "$stage/HeronVPN.exe"
cp "$here/desktop/core/heronvpn.ico" "$stage/"
defs=(-D Version="$version" -D ExeSource=HeronVPN.exe -D IconSource=heronvpn.ico -D WithWintun=no)
if [[ -n $wintun ]]; then
  cp "$wintun" "$stage/wintun.dll"
  defs=(-D Version="$version" -D ExeSource=HeronVPN.exe -D IconSource=heronvpn.ico -D WithWintun=yes
    -D WintunSource=wintun.dll)
fi
(cd "$stage" && wixl -a x64 "${defs[@]}" -o unsigned.msi "$here/packaging/HeronVPN.wxs" 2>wixl.log) ||
  { cat "$stage/wixl.log"; exit 1; }
sign "$stage/unsigned.msi" "$out/$name.msi"

# The portable zip: the program, the driver library when given, and where to get it.
cp "$here/packaging/WINTUN.txt" "$stage/WINTUN.txt"
files=(HeronVPN.exe WINTUN.txt)
[[ -n $wintun ]] && files+=(wintun.dll)
rm -f "$out/$name-$version-portable.zip"
(cd "$stage" && python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for f in sys.argv[2:]: z.write(f)' "$out/$name-$version-portable.zip" "${files[@]}")
cp "$stage/HeronVPN.exe" "$out/HeronVPN.exe"
echo "package: $out/$name.msi, $out/$name-$version-portable.zip ($(stat -c %s "$out/HeronVPN.exe") bytes program; debug information in $debug)"
