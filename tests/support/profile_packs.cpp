#include "support/profile_packs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/process.hpp"
#include "support/bundle_fixture.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {

namespace {

namespace fs = std::filesystem;

// Roots without a parent get this binary and one symlink per applet; child roots inherit them
// through the snapshot.
constexpr std::string_view busybox = "/bin/busybox";
// Room for a few profiles of a static busybox each, and Btrfs' own needs.
constexpr std::uintmax_t scratch_size = 512u << 20;

// `kernel-install add VERSION IMAGE` of the deployed system, reduced to
// what the install relies on: the image and a boot-loader entry with the
// profile's command line, below /boot, named by the entry token.
std::string kernel_install_text(int status) {
  // The checks run in order: usage, a forced failure, the hold, the gate, then the install. A root
  // with a failing status therefore exits before it can hold or wait at the gate.
  std::string text =
      "#!/bin/sh\n"
      "# kernel-install stand-in: add VERSION IMAGE\n"
      "set -eu\n"
      "[ \"$#\" -eq 3 ] && [ \"$1\" = add ] || { echo \"kernel-install: usage: kernel-install add VERSION IMAGE\" "
      ">&2; exit 2; }\n";
  if (status != 0)
    text += fmt::format("echo \"kernel-install: 50-initrd.install failed for $2\" >&2\nexit {}\n", status);
  // A slow install, for the tests of what outlives a killed installer: it
  // starts a descendant that leaves its process group, says so, and never
  // ends by itself; both run in the chroot, using its mounts.
  text +=
      "if [ -n \"${" + std::string(kernel_install_hold_variable) +
      ":-}\" ]; then\n"
      "  setsid sleep 100000 </dev/null >/dev/null 2>&1 &\n"
      "  echo \"kernel-install: holding $2\" >&2\n"
      "  sleep 100000\n"
      "fi\n";
  // Held at a gate the test opens: the FIFO is open (read and write, so
  // that the open does not wait) before it says so, and a line through it
  // lets it go on.
  text +=
      "gate=\"${" + std::string(kernel_install_gate_variable) +
      ":-}\"\n"
      "if [ -n \"$gate\" ]; then\n"
      "  mkfifo -m 0600 \"$gate\"\n"
      "  exec 3<>\"$gate\"\n"
      "  echo \"kernel-install: held at $gate\" >&2\n"
      "  read -r -t 600 _ <&3 || { echo \"kernel-install: the gate $gate stayed closed\" >&2; exit 1; }\n"
      "  exec 3<&-\n"
      "  rm -f \"$gate\"\n"
      "fi\n";
  // Reads the token and command line that lay_out_root wrote. For root "desk" and kernel "6.1"
  // this gives /boot/brannixos-desk/6.1/linux and /boot/loader/entries/brannixos-desk-6.1.conf.
  text +=
      "kver=$2 kimg=$3\n"
      "token=$(cat /etc/kernel/entry-token)\n"
      "mkdir -p \"/boot/$token/$kver\" /boot/loader/entries\n"
      "cp \"$kimg\" \"/boot/$token/$kver/linux\"\n"
      "{\n"
      "  echo \"title BrannixOS ($token)\"\n"
      "  echo \"version $kver\"\n"
      "  echo \"linux /$token/$kver/linux\"\n"
      "  echo \"options $(cat /etc/kernel/cmdline)\"\n"
      "} > \"/boot/loader/entries/$token-$kver.conf\"\n"
      "echo \"kernel-install: installed $kver as $token\"\n";
  return text;
}

}  // namespace

Result<void> release_kernel_install_gate(const fs::path& fifo) {
  // Without a reader the open fails at once (ENXIO): nobody waits.
  const Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!writer)
    return fail(errno == ENXIO || errno == ENOENT ? fmt::format("no kernel-install waits at {}", fifo.string())
                                                  : fmt::format("open {}: {}", fifo.string(), std::strerror(errno)));
  // One newline is the line its `read` waits for.
  if (::write(writer.get(), "\n", 1) != 1)
    return fail(fmt::format("write {}: {}", fifo.string(), std::strerror(errno)));
  return {};
}

namespace {

// `branmeta -d IMAGE set --json KEY JSON`: stores "BRANMETA1\n{KEY}={JSON}\n"
// at the start of the image, which must exist.
std::string branmeta_text(int status) {
  std::string text =
      "#!/bin/sh\n"
      "# branmeta stand-in: -d IMAGE set --json KEY JSON\n"
      "set -eu\n"
      "[ \"$#\" -eq 6 ] && [ \"$1\" = -d ] && [ \"$3\" = set ] && [ \"$4\" = --json ] || "
      "{ echo \"branmeta: usage: branmeta -d IMAGE set --json KEY JSON\" >&2; exit 2; }\n";
  if (status != 0)
    text += fmt::format("echo \"branmeta: cannot store $5\" >&2\nexit {}\n", status);
  // conv=notrunc overwrites the image's first bytes and keeps its size. Key "profile" with JSON
  // "{}" stores "BRANMETA1\nprofile={}\n".
  text +=
      "[ -f \"$2\" ] || { echo \"branmeta: no image $2\" >&2; exit 1; }\n"
      "printf 'BRANMETA1\\n%s=%s\\n' \"$5\" \"$6\" | dd of=\"$2\" conv=notrunc 2>/dev/null\n"
      "echo \"branmeta: stored $5\"\n";
  return text;
}

void write_tree_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failure while flushing the buffer is caught too.
  if (!out)
    throw std::runtime_error("write " + path.string());
  // The mode is set explicitly after the write, so the umask does not decide it.
  fs::permissions(path, mode);
}

// The files of a root besides busybox, laid out below `tree`.
void lay_out_root(const fs::path& tree, const ProfileRoot& root) {
  constexpr auto executable = fs::perms(0755);
  write_tree_file(tree / "etc/brannix-profile", root.name + "\n");
  write_tree_file(tree / "etc/kernel/entry-token", fmt::format("brannixos-{}\n", root.name));
  // Without cmdline_uuid, the command line names the root by label, but fstab still uses
  // build_root_uuid. For root "desk" that gives "root=LABEL=brannixos rootflags=subvol=@desk rw
  // quiet".
  const std::string uuid = root.cmdline_uuid.value_or(std::string(build_root_uuid));
  const std::string root_key =
      root.cmdline_uuid ? fmt::format("root=UUID={} ", uuid) : std::string("root=LABEL=brannixos ");
  write_tree_file(tree / "etc/kernel/cmdline", fmt::format("{}rootflags=subvol=@{} rw quiet\n", root_key, root.name));
  write_tree_file(
      tree / "etc/fstab",
      fmt::format("UUID={} / btrfs subvol=@{} 0 0\nUUID={} /home btrfs subvol=@home 0 0\n", uuid, root.name, uuid));
  write_tree_file(tree / "usr/bin/kernel-install", kernel_install_text(root.kernel_install_status), executable);
  if (root.ships_branmeta)
    write_tree_file(tree / "usr/local/sbin/branmeta", branmeta_text(root.branmeta_status), executable);
  const fs::path modules = tree / (root.legacy_module_base ? "lib/modules" : "usr/lib/modules");
  for (const auto& kernel : root.kernels) {
    write_tree_file(modules / kernel / "vmlinuz", fmt::format("fixture kernel {} of {}\n", kernel, root.name));
    write_tree_file(modules / kernel / "modules.dep", "");
  }
  // These directories get a modules.dep but no vmlinuz.
  for (const auto& dir : root.imageless_module_dirs)
    write_tree_file(modules / dir / "modules.dep", "");
  // These come after the generated files, and each write truncates, so a root's own files and
  // programs can replace generated ones such as etc/fstab.
  for (const auto& [path, content] : root.files)
    write_tree_file(tree / path, content);
  for (const auto& [path, content] : root.programs)
    write_tree_file(tree / path, content, executable);
}

// Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Names become subvolume and file names: plain ones only.
void check_name(std::string_view what, std::string_view name) {
  // Names become path parts of subvolumes and files. Empty names, ".", "..", and names with a
  // slash, quote, backslash, space or newline are refused before anything is written.
  if (name.empty() || name.find_first_of("/'\\ \n") != std::string_view::npos || name == "." || name == "..")
    throw std::runtime_error(fmt::format("profile packs: bad {} \"{}\"", what, name));
}

// Everything below runs in one shell inside a private mount namespace, so
// the scratch mount (and its auto-clearing loop) goes with it.
std::string build_script(const PacksSpec& spec, const fs::path& work, const fs::path& out_dir) {
  const std::string top = shell_quoted((work / "top").string());
  std::string script = fmt::format(
      "set -eu\n"
      "mkfs.btrfs -q -f {img} >/dev/null\n"
      "mkdir -p {top}\n"
      "mount -o loop {img} {top}\n",
      fmt::arg("img", shell_quoted((work / "scratch.img").string())), fmt::arg("top", top));
  auto send = [&](const std::string& subvolume, const std::string& file, const std::string& parent) {
    const std::string stream = shell_quoted((work / (file + ".stream")).string());
    // btrfs send needs a read-only source. A parent was sent earlier in the script, so it is
    // read-only already when `-p` names it.
    script += fmt::format("btrfs property set -ts {top}/{sub} ro true\n", fmt::arg("top", top),
                          fmt::arg("sub", shell_quoted(subvolume)));
    script += fmt::format(
        "btrfs send -q {parent}-f {stream} {top}/{sub}\n",
        fmt::arg("parent", parent.empty() ? std::string() : fmt::format("-p {}/{} ", top, shell_quoted(parent))),
        fmt::arg("stream", stream), fmt::arg("top", top), fmt::arg("sub", shell_quoted(subvolume)));
    // --rm deletes the raw stream once it is compressed into the output directory.
    script += fmt::format("zstd -q -f --rm {} -o {}\n", stream, shell_quoted((out_dir / file).string()));
  };
  for (std::size_t i = 0; i < spec.roots.size(); ++i) {
    const ProfileRoot& root = spec.roots[i];
    const std::string subvolume = shell_quoted(stock_subvolume(root));
    if (root.parent) {
      // The parent has a lower index, so its subvolume already exists. A plain snapshot of it is
      // writable, so the child's tree can be copied over it.
      script += fmt::format("btrfs subvolume snapshot {top}/{parent} {top}/{sub} >/dev/null\n", fmt::arg("top", top),
                            fmt::arg("parent", shell_quoted(stock_subvolume(spec.roots[*root.parent]))),
                            fmt::arg("sub", subvolume));
    } else {
      script += fmt::format(
          "btrfs subvolume create {top}/{sub} >/dev/null\n"
          "mkdir -p {top}/{sub}/bin\n"
          "cp {busybox} {top}/{sub}/bin/busybox\n"
          "for applet in $({busybox} --list); do\n"
          "  [ \"$applet\" = busybox ] || ln -sf busybox {top}/{sub}/bin/\"$applet\"\n"
          "done\n",
          fmt::arg("top", top), fmt::arg("sub", subvolume), fmt::arg("busybox", busybox));
    }
    script +=
        fmt::format("cp -a {}/. {}/{}/\n", shell_quoted((work / "tree" / std::to_string(i)).string()), top, subvolume);
    send(stock_subvolume(root), pack_file_name(root), root.parent ? stock_subvolume(spec.roots[*root.parent]) : "");
  }
  if (spec.home) {
    script += fmt::format("btrfs subvolume create {top}/@home >/dev/null\ncp -a {tree}/. {top}/@home/\n",
                          fmt::arg("top", top), fmt::arg("tree", shell_quoted((work / "tree" / "home").string())));
    // @home always gets a full send, with no parent.
    send("@home", fmt::format("home_{}_pack.zst", spec.home_build), "");
  }
  // The loop device goes with the mount, and the namespace ends with the shell.
  script += fmt::format("umount {}\n", top);
  return script;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets failbit as well as eofbit, so only a failure before the end
  // throws.
  if (!in.good() && !in.eof())
    throw std::runtime_error("read " + path.string());
  return bytes;
}

}  // namespace

PacksSpec standard_packs(const std::vector<std::string>& profiles, std::string_view build) {
  PacksSpec spec;
  spec.home_build = std::string(build);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    ProfileRoot root;
    root.name = profiles[i];
    root.build = std::string(build);
    if (i > 0)
      root.parent = 0;
    spec.roots.push_back(std::move(root));
  }
  return spec;
}

std::string pack_file_name(const ProfileRoot& root) {
  // The name differs only by "inc_" for a root that has a parent.
  return fmt::format("{}_{}_stock_{}pack.zst", root.name, root.build, root.parent ? "inc_" : "");
}

std::string stock_subvolume(const ProfileRoot& root) {
  return fmt::format("@{}_{}_stock", root.name, root.build);
}

std::vector<BuiltPack> build_profile_packs(const fs::path& out_dir, const PacksSpec& spec) {
  for (std::size_t i = 0; i < spec.roots.size(); ++i) {
    const ProfileRoot& root = spec.roots[i];
    check_name("profile name", root.name);
    check_name("build", root.build);
    for (const auto& kernel : root.kernels)
      check_name("kernel version", kernel);
    // The parent must come strictly earlier, which rules out a root being its own parent and any
    // cycle. Its subvolume is then made before it is snapshotted.
    if (root.parent && *root.parent >= i)
      throw std::runtime_error(fmt::format("profile packs: the parent of {} is not an earlier root", root.name));
  }
  check_name("home build", spec.home_build);
  fs::create_directories(out_dir);
  TempDir work("brannix-packs");
  for (std::size_t i = 0; i < spec.roots.size(); ++i) {
    const fs::path tree = work / "tree" / std::to_string(i);
    fs::create_directories(tree);
    lay_out_root(tree, spec.roots[i]);
  }
  if (spec.home) {
    fs::create_directories(work / "tree" / "home");
    for (const auto& [path, content] : *spec.home)
      write_tree_file(work / "tree" / "home" / path, content);
  }
  { std::ofstream image(work / "scratch.img", std::ios::binary | std::ios::trunc); }
  // Sparse: room for the roots' own files beside the usual contents.
  std::uintmax_t file_bytes = 0;
  for (const ProfileRoot& root : spec.roots)
    for (const auto& [path, content] : root.files)
      file_bytes += content.size();
  // Resizing the empty file leaves it sparse. The roots' own files count twice: 3 MiB of them
  // gives 512 MiB plus 6 MiB.
  fs::resize_file(work / "scratch.img", scratch_size + 2 * file_bytes);
  // The output directory is made absolute, so the script's paths do not depend on its working
  // directory.
  write_tree_file(work / "build.sh", build_script(spec, work.path(), fs::absolute(out_dir)));

  // Collects every output line under a lock for the error message; it is used only when the script
  // fails.
  std::mutex mutex;
  std::string output;
  const auto run = run_piped(
      SpawnRequest{
          {"unshare", "--mount", "--propagation", "private", "sh", (work / "build.sh").string()}, {}, {}, false},
      [&](std::string line) {
        const std::lock_guard lock(mutex);
        output += line + "\n";
      });
  if (!run)
    throw std::runtime_error("profile packs: " + run.error());
  if (!run->status.success())
    throw std::runtime_error(
        fmt::format("profile packs: the build script ended with {}:\n{}", run->status.description(), output));

  std::vector<BuiltPack> packs;
  // Each pack is read back whole for its SHA-256 and its size, roots first and then home, in the
  // spec's order.
  auto add = [&](const std::string& file_name) {
    const fs::path path = fs::absolute(out_dir) / file_name;
    const std::string bytes = read_whole(path);
    packs.push_back(BuiltPack{file_name, path, sha256_hex(bytes), bytes.size()});
  };
  for (const auto& root : spec.roots)
    add(pack_file_name(root));
  if (spec.home)
    add(fmt::format("home_{}_pack.zst", spec.home_build));
  return packs;
}

void add_packs_to_bundle(BundleSpec& bundle, const std::vector<BuiltPack>& packs) {
  // Existing pack entries are cleared, and each pack goes in as a plain extra file below
  // profile-packs/.
  bundle.packs.clear();
  for (const auto& pack : packs)
    bundle.extra_files["profile-packs/" + pack.file_name] = read_whole(pack.path);
}

std::string profile_packs_unavailable() {
  // The checks run in order, and the first missing need is the reason given; empty means all are
  // present.
  if (::geteuid() != 0)
    return "building profile packs needs root (loop devices, mounts)";
  struct stat info {};
  if (::stat(std::string(busybox).c_str(), &info) != 0)
    return "building profile packs needs busybox-static (/bin/busybox)";
  for (const char* tool : {"mkfs.btrfs", "btrfs", "zstd", "unshare"}) {
    // `command -v` in a shell reports whether the tool is found on PATH without running it.
    const std::vector<std::string> argv = {"sh", "-c", fmt::format("command -v {} >/dev/null", tool)};
    const auto found = run_quiet(argv);
    if (!found || !found->success())
      return fmt::format("building profile packs needs {}", tool);
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    return "building profile packs needs loop devices (/dev/loop-control)";
  return {};
}

}  // namespace brannix::test
