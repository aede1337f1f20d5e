#!/bin/sh
# Makes, on the Linux side and before the Windows folder rows run under Wine, what a Windows
# program cannot make there: Unix links in a tree to a folder and to a file outside it (Wine's
# CreateSymbolicLinkW makes nothing, and Wine shows such a link as a reparse point), and a run
# folder of another user (only root may chown; an ordinary user gets a mark that says so); and a
# folder holding one entry of each kind, a link among them.
# Usage: made_outside_wine.sh make|remove FOLDER
set -eu
folder=$2
case $1 in
  make)
    rm -rf "$folder"
    mkdir -p "$folder/tree/top/inner" "$folder/outside/folder"
    echo kept >"$folder/tree/top/inner/file"
    echo kept >"$folder/outside/folder/kept"
    ln -s ../../../outside/folder "$folder/tree/top/inner/link-to-a-folder"
    mkdir -p "$folder/file-link-tree/top"
    echo kept >"$folder/outside/file"
    echo beside >"$folder/file-link-tree/top/beside"
    echo kept >"$folder/outside/read-only-file"
    chmod 0444 "$folder/outside/read-only-file"
    ln -s ../../outside/file "$folder/file-link-tree/top/link-to-a-file"
    ln -s ../../outside/read-only-file "$folder/file-link-tree/top/link-to-a-read-only-file"
    mkdir "$folder/stale"
    ln -s ../outside/file "$folder/stale/PX-K31A.s2p"
    mkdir -p "$folder/kinds/folder"
    echo kept >"$folder/kinds/file"
    ln -s folder "$folder/kinds/link-to-a-folder"
    mkdir "$folder/others-run"
    if [ "$(id -u)" = 0 ]; then
      chown -R 65534:65534 "$folder/others-run"
    else
      : >"$folder/not-root"
    fi
    ;;
  remove) rm -rf "$folder" ;;
  *) echo "usage: made_outside_wine.sh make|remove FOLDER" >&2; exit 2 ;;
esac
