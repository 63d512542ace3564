// The shell text that installs one profile's kernels. It runs on the
// installer's host shell and then, inside the chroot, on the profile's own
// shell, so it keeps to POSIX sh and the tools every profile ships.

#include "core/install/profiles.hpp"

#include <string>

#include "core/base/spawn.hpp"

namespace brannix {

namespace {

// Filled by kernel_install_script. The host part mounts /dev, proc, sysfs, a tmpfs /run and the
// shared boot folder into the profile root. Its EXIT trap unmounts them, and INT and TERM become
// exits with 130 and 143 so that trap still runs. The quoted INNER delimiter keeps the host shell
// from expanding the chroot's text, so PATH must already be filled in and the UUID arrives through
// the environment. In the cmdline edit, ':a'…'ta' repeats the mid-line substitution because one
// pass skips a match whose leading blank the previous match consumed; the loop ends because new
// never equals old.
constexpr std::string_view script = R"SCRIPT(#!/bin/sh
# brannixos-install-kernel: installs every kernel of one profile into the
# shared boot subvolume with the profile's own kernel-install, its plugins
# and its boot-loader entry settings, run in a chroot of the profile.
# Usage: brannixos-install-kernel <profile-root> <shared-boot> [profile-name]
set -eu

ROOT=${1:?profile root required}
BOOT=${2:?shared boot dir required}
PROFILE=${3:-?}
# The profile root's filesystem UUID, as the installer read it (empty when
# it could not).
ROOT_UUID='@ROOT_UUID@'

log() {
  printf 'install-kernel[%s]: %s\n' "$PROFILE" "$1" >&2
}

mkdir -p "$ROOT/dev" "$ROOT/dev/pts" "$ROOT/proc" "$ROOT/sys" "$ROOT/run" "$ROOT/boot"

# By name, deepest first: the initramfs' umount has no -R. One umount
# takes them in order and goes on past one that fails.
cleanup() {
  umount "$ROOT/boot" "$ROOT/run" "$ROOT/sys" "$ROOT/proc" "$ROOT/dev/pts" "$ROOT/dev" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount --bind /dev "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts" 2>/dev/null || true
mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount -t tmpfs tmpfs "$ROOT/run"
mount --bind "$BOOT" "$ROOT/boot"

log "running kernel-install for all kernels under $ROOT"

ROOT_UUID=$ROOT_UUID chroot "$ROOT" /bin/sh -eu <<'INNER'
# The profile's own programs, where the profile keeps them: this shell
# came with the installer's PATH, which names the installer's folders.
PATH='@SYSTEM_PATH@'
export PATH
# Before kernel-install copies the command line into the boot entry: the
# profile was built on another filesystem, and every subvolume shares this
# one's UUID. Only a whole UUID is rewritten, and only where it names the
# root: the root=UUID= word of the command line and the first field of an
# fstab line; any other text that happens to hold it stays as it is.
h='[0-9A-Fa-f]'
uuid_form="$h$h$h$h$h$h$h$h-$h$h$h$h-$h$h$h$h-$h$h$h$h-$h$h$h$h$h$h$h$h$h$h$h$h"
new_uuid=$ROOT_UUID
case $new_uuid in
  $uuid_form) ;;
  *) new_uuid= ;;
esac
if [ -z "$new_uuid" ]; then
  echo "install-kernel: could not determine root UUID; skipping UUID rewrite" >&2
elif [ ! -f /etc/kernel/cmdline ]; then
  echo "install-kernel: no /etc/kernel/cmdline; skipping UUID rewrite" >&2
else
  line=$(sed -n '/root=UUID=/p' /etc/kernel/cmdline | head -n1)
  old_uuid=
  set -f
  for word in $line; do
    case $word in
      root=UUID=*)
        old_uuid=${word#root=UUID=}
        break
        ;;
    esac
  done
  set +f
  case $old_uuid in
    $uuid_form) ;;
    *) old_uuid= ;;
  esac
  if [ -z "$old_uuid" ]; then
    echo "install-kernel: no root=UUID= in cmdline; skipping UUID rewrite" >&2
  elif [ "$old_uuid" = "$new_uuid" ]; then
    echo "install-kernel: root UUID already $new_uuid; nothing to rewrite" >&2
  else
    echo "install-kernel: rewriting root UUID $old_uuid -> $new_uuid" >&2
    # Both UUIDs are hexadecimal digits and hyphens only: nothing in them
    # is special to sed.
    if [ -e /etc/fstab ]; then
      sed -i "s/^\([[:space:]]*\)UUID=$old_uuid\([[:space:]]\)/\1UUID=$new_uuid\2/" /etc/fstab
    fi
    old=root=UUID=$old_uuid
    new=root=UUID=$new_uuid
    sed -i -e "s/^$old\$/$new/" -e "s/^$old\([[:space:]]\)/$new\1/" -e "s/\([[:space:]]\)$old\$/\1$new/" \
      -e ':a' -e "s/\([[:space:]]\)$old\([[:space:]]\)/\1$new\2/" -e 'ta' /etc/kernel/cmdline
  fi
fi

if [ -d /usr/lib/modules ]; then
  MODBASE=/usr/lib/modules
else
  MODBASE=/lib/modules
fi
installed=0
for dir in "$MODBASE"/*; do
  [ -d "$dir" ] || continue
  kver=${dir##*/}
  kimg=
  for candidate in "$dir/vmlinuz" "/boot/vmlinuz-$kver" "/usr/lib/modules/$kver/vmlinuz"; do
    if [ -f "$candidate" ]; then
      kimg=$candidate
      break
    fi
  done
  if [ -z "$kimg" ]; then
    echo "install-kernel: no kernel image for $kver, skipping" >&2
    continue
  fi
  echo "install-kernel: kernel-install add $kver $kimg" >&2
  # Its input is not this script's text.
  kernel-install add "$kver" "$kimg" </dev/null
  installed=$((installed + 1))
done
if [ "$installed" -eq 0 ]; then
  echo "install-kernel: no kernels found under $MODBASE" >&2
  exit 1
fi
INNER

log "done"
)SCRIPT";

// Each slot occurs once in the script, so the first match that text.find returns is the only one.
constexpr std::string_view uuid_slot = "@ROOT_UUID@";
constexpr std::string_view path_slot = "@SYSTEM_PATH@";

}  // namespace

// Works on a fresh copy of the constant each call, so the script text itself never changes.
std::string kernel_install_script(std::string_view root_uuid) {
  std::string text(script);
  // The search path lands inside PATH='...' of the chroot's shell, so kernel-install and its
  // plugins are found in the profile's own folders.
  text.replace(text.find(path_slot), path_slot.size(), standard_search_path);
  // Only what a UUID is made of goes into the quoted text.
  const bool plain = root_uuid.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
  // The slot sits in single quotes, so only hex digits and hyphens may enter. A value such as
  // "ab'c" is replaced by nothing. An empty root_uuid also passes the test and inserts nothing.
  // Either way the inner shell sees an empty ROOT_UUID, fails its 8-4-4-4-12 pattern, and skips
  // the rewrite with "could not determine root UUID". A value made only of allowed characters but
  // of the wrong shape is caught there too.
  text.replace(text.find(uuid_slot), uuid_slot.size(), plain ? root_uuid : std::string_view());
  return text;
}

}  // namespace brannix
