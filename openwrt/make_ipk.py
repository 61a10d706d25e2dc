#!/usr/bin/env python3
"""Assembles the orvik .ipk without the OpenWrt SDK: the files the feed
package's Makefile installs (its Package/orvik/install section), the
programs from a musl release build installed with `ninja install`, stripped.
The archive is an ar archive of debian-binary, control.tar.gz, data.tar.gz.
Beside it, the .ipk of luci-app-orvik as LuCI's luci.mk lays an app out:
htdocs/ under /www, root/ under /, architecture "all"."""

import argparse
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile

ARCHITECTURE = "arm_cortex-a7_neon-vfpv4"
MODES = {"INSTALL_BIN": 0o755, "INSTALL_CONF": 0o600, "INSTALL_DATA": 0o644}

POSTINST = """#!/bin/sh
[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s "${IPKG_INSTROOT}/lib/functions.sh" ] || exit 0
. "${IPKG_INSTROOT}/lib/functions.sh"
default_postinst "$0" "$@"
"""

PRERM = """#!/bin/sh
[ -s "${IPKG_INSTROOT}/lib/functions.sh" ] || exit 0
. "${IPKG_INSTROOT}/lib/functions.sh"
default_prerm "$0" "$@"
"""


def makefile_block(text, name):
    match = re.search(r"^define " + re.escape(name) + r"\n(.*?)^endef", text, re.M | re.S)
    if not match:
        sys.exit(f"make_ipk: no '{name}' in the Makefile")
    return match.group(1)


def install_list(makefile_text):
    """(mode, source, destination) for each file of Package/orvik/install;
    source is ('staging', path) or ('files', path)."""
    entries = []
    for line in makefile_block(makefile_text, "Package/orvik/install").splitlines():
        match = re.match(r"\s*\$\((INSTALL_BIN|INSTALL_CONF|INSTALL_DATA)\)\s+(\S+)\s+\$\(1\)(\S+)$", line)
        if not match:
            continue
        macro, source, destination = match.groups()
        if source.startswith("$(PKG_INSTALL_DIR)/"):
            origin = ("staging", source[len("$(PKG_INSTALL_DIR)/"):])
        elif source.startswith("./"):
            origin = ("files", source[2:])
        else:
            sys.exit(f"make_ipk: unexpected source {source}")
        if destination.endswith("/"):
            destination += os.path.basename(source)
        entries.append((MODES[macro], origin, destination))
    return entries


def add_file(archive, name, data, mode):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    info.mtime = 0
    archive.addfile(info, io.BytesIO(data))


def add_dir(archive, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    info.mtime = 0
    archive.addfile(info)


def tar_gz(members):
    """members: list of (name, data or None for a directory, mode)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as archive:
        for name, data, mode in members:
            if data is None:
                add_dir(archive, name)
            else:
                add_file(archive, name, data, mode)
    return buffer.getvalue()


def ar_archive(members):
    out = bytearray(b"!<arch>\n")
    for name, data in members:
        header = f"{name + '/':<16}{0:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}`\n"
        out += header.encode("ascii")
        out += data
        if len(data) % 2:
            out += b"\n"
    return bytes(out)


# What luci.mk's postinst does on a running router: LuCI's caches go, rpcd
# rereads the ACLs so the app's pages are granted at once.
LUCI_POSTINST = """#!/bin/sh
[ -n "${IPKG_INSTROOT}" ] || {
	rm -f /tmp/luci-indexcache.*
	rm -rf /tmp/luci-modulecache/
	killall -HUP rpcd 2>/dev/null
	exit 0
}
"""


def data_tree(files):
    """The data archive's members for `files` ({destination: (data, mode)}):
    every directory on the way, then the files, in a stable order."""
    directories = set()
    for destination in files:
        parts = destination.strip("/").split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            directories.add("/".join(parts[:depth]))
    members = [("./", None, 0o755)]
    members += [(f"./{d}/", None, 0o755) for d in sorted(directories)]
    members += [(f".{d}", data, mode) for d, (data, mode) in sorted(files.items())]
    return members


def write_ipk(path, control_members, data_members):
    with open(path, "wb") as file:
        file.write(ar_archive([("debian-binary", b"2.0\n"), ("control.tar.gz", tar_gz(control_members)),
                               ("data.tar.gz", tar_gz(data_members))]))


def makefile_value(text, name):
    match = re.search(r"^" + re.escape(name) + r":=((?:[^\n]*\\\n)*[^\n]*)", text, re.M)
    if not match:
        sys.exit(f"make_ipk: no '{name}' in the Makefile")
    return " ".join(match.group(1).replace("\\\n", " ").split())


def luci_app_ipk(source, version, output):
    """The LuCI app's package: its files from htdocs/ and root/, control from
    the LUCI_* settings of its Makefile."""
    app_dir = os.path.join(source, "openwrt", "luci-app-orvik")
    with open(os.path.join(app_dir, "Makefile")) as file:
        makefile = file.read()
    files = {}
    for tree, prefix in (("htdocs", "/www"), ("root", "")):
        top = os.path.join(app_dir, tree)
        for directory, _, names in os.walk(top):
            for name in names:
                path = os.path.join(directory, name)
                with open(path, "rb") as file:
                    files[prefix + "/" + os.path.relpath(path, top)] = (file.read(), 0o644)
    data_members = data_tree(files)

    depends = ", ".join(["libc"] + [d.lstrip("+") for d in makefile_value(makefile, "LUCI_DEPENDS").split()])
    architecture = makefile_value(makefile, "LUCI_PKGARCH")
    control = (f"Package: luci-app-orvik\nVersion: {version}-1\nDepends: {depends}\n"
               f"Source: feeds/orvik/luci-app-orvik\nSourceName: luci-app-orvik\nSection: luci\n"
               f"Architecture: {architecture}\n"
               f"Installed-Size: {sum(len(data) for data, _ in files.values())}\n"
               f"Description: {makefile_value(makefile, 'LUCI_TITLE')}\n"
               f" {makefile_value(makefile, 'LUCI_DESCRIPTION')}\n")
    control_members = [("./", None, 0o755), ("./control", control.encode(), 0o644),
                       ("./postinst", LUCI_POSTINST.encode(), 0o755)]
    path = os.path.join(output, f"luci-app-orvik_{version}-1_{architecture}.ipk")
    write_ipk(path, control_members, data_members)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the repository")
    parser.add_argument("--build", required=True, help="the musl release build tree")
    parser.add_argument("--strip", required=True, help="strip program for ARM")
    parser.add_argument("--output", required=True, help="directory for the .ipk")
    args = parser.parse_args()

    package_dir = os.path.join(args.source, "openwrt", "orvik")
    with open(os.path.join(package_dir, "Makefile")) as file:
        makefile = file.read()
    with open(os.path.join(args.source, "VERSION")) as file:
        version = file.read().strip()
    release = re.search(r"^PKG_RELEASE:=(\S+)", makefile, re.M).group(1)
    conffiles = makefile_block(makefile, "Package/orvik/conffiles").strip() + "\n"

    with tempfile.TemporaryDirectory() as work:
        staging = os.path.join(work, "staging")
        subprocess.run(["ninja", "-C", args.build, "install"], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DESTDIR=staging))
        files = {}
        for mode, (kind, path), destination in install_list(makefile):
            if kind == "staging":
                stripped = os.path.join(work, os.path.basename(path))
                subprocess.run([args.strip, "-o", stripped, os.path.join(staging, path)], check=True)
                source = stripped
            else:
                source = os.path.join(package_dir, path)
            with open(source, "rb") as file:
                files[destination] = (file.read(), mode)

    data_members = data_tree(files)
    installed_size = sum(len(data) for data, _ in files.values())

    description = " ".join(makefile_block(makefile, "Package/orvik/description").split())
    title = re.search(r"TITLE:=(.*)", makefile).group(1).strip()
    section = re.search(r"SECTION:=(\S+)", makefile).group(1)
    control = (f"Package: orvik\nVersion: {version}-{release}\nDepends: libc\nSource: feeds/orvik/orvik\n"
               f"SourceName: orvik\nSection: {section}\nArchitecture: {ARCHITECTURE}\n"
               f"Installed-Size: {installed_size}\nDescription: {title}\n {description}\n")
    # The package's own postinst goes in as postinst-pkg, which OpenWrt's
    # default_postinst runs (package-pack.mk); make's "$$" is a "$".
    postinst_pkg = makefile_block(makefile, "Package/orvik/postinst").replace("$$", "$")
    control_members = [("./", None, 0o755), ("./control", control.encode(), 0o644),
                       ("./conffiles", conffiles.encode(), 0o644),
                       ("./postinst", POSTINST.encode(), 0o755), ("./postinst-pkg", postinst_pkg.encode(), 0o755),
                       ("./prerm", PRERM.encode(), 0o755)]

    os.makedirs(args.output, exist_ok=True)
    path = os.path.join(args.output, f"orvik_{version}-{release}_{ARCHITECTURE}.ipk")
    write_ipk(path, control_members, data_members)
    print(path)
    print(luci_app_ipk(args.source, version, args.output))


if __name__ == "__main__":
    main()
