#!/usr/bin/env bash
# install-host.sh <build bin folder> <class key index NNNN> <instance 0-9> [registration]
# Places a copy of the scanner host for one device class key, as the
# installer does: "$PX480N_ROOT/Program Files/Tolvane/PX480n/JW_PX480n_<NNNN>_<D>.exe"
# with the libraries it loads beside it (the programs find them through
# $ORIGIN), then registers it: -Service unless another request is given
# (-RegServer for a plain local server).  Makes the model's folder of the
# 32-bit program files, "Program Files (x86)/Tolvane/PX480n", where the
# host reads HWProps.ini and the panel's driver options page writes it.
# Prints the copy's path.
set -euo pipefail
# What it places is run and loaded by the root's owner: never writable by
# the group (a user whose primary group is the scanner group often has the
# umask 002, which would let every member replace the host).
umask 022
if [ $# -lt 3 ] || [ -z "${PX480N_ROOT:-}" ]; then
  echo "usage: PX480N_ROOT=<root> $0 <bin folder> <NNNN> <0-9> [-Service|-RegServer]" >&2
  exit 2
fi
bin=$1 index=$2 instance=$3 request=${4:--Service}
if ! [[ "$index" =~ ^[0-9]{4}$ ]] || ! [[ "$instance" =~ ^[0-9]$ ]]; then
  echo "$0: the class key index is four digits and the instance one" >&2
  exit 2
fi
folder="$PX480N_ROOT/Program Files/Tolvane/PX480n"
mkdir -p "$folder"
# The model's HWProps.ini folder: a write into a folder that is not there
# fails, and the panel's apply would say the options could not be saved.
mkdir -p "$PX480N_ROOT/Program Files (x86)/Tolvane/PX480n"
copy="$folder/JW_PX480n_${index}_${instance}.exe"
cp -f "$bin/halhost" "$copy"
# The build's libraries it links, and lldcore, which its scanner objects load.
for lib in $(ldd "$bin/halhost" | awk -v b="$bin/" 'index($3, b) == 1 {print $3}') "$bin/liblldcore.so"; do
  cp -f "$lib" "$folder/"
done
# The scanner's TWAIN data source, where the device database names it: its
# TWAIN_DS_PATH ("twain_32\PX480n\PX480n.ds" in the Windows folder, which the
# launcher plug-in loads; a 64-bit module despite the folder's name) and its
# TWAIN_64_PATH ("twain_64\PX480n\PX480n.ds", whose file version lldcore
# reports as the driver version), each with the build's libraries it links.
if [ -f "$bin/libpx480nds.so" ]; then
  for twain in twain_32 twain_64; do
    ds="$PX480N_ROOT/Windows/$twain/PX480n"
    mkdir -p "$ds"
    cp -f "$bin/libpx480nds.so" "$ds/PX480n.ds"
    for lib in $(ldd "$bin/libpx480nds.so" | awk -v b="$bin/" 'index($3, b) == 1 {print $3}'); do
      cp -f "$lib" "$ds/"
    done
  done
fi
"$copy" "$request"
echo "$copy"
