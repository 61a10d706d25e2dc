#!/usr/bin/env python3
"""Writes openwrt-userland.tar.xz, the part of OpenWrt's user space that the
package tests build and load, from the full source archive
(openwrt-userland-src.tgz, see README.md): the files FILES names, nothing
else, with their paths, modes and times, owned by root. The same input gives
the same bytes.

    make_archive.py /path/to/openwrt-userland-src.tgz [OUTPUT]"""

import fnmatch
import io
import lzma
import os
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Patterns of the members taken, below src/: fnmatch per path component
# ("*" stays within one directory).
FILES = [
    "COMMITS",
    # libubox: the libraries, jshn and jshn.sh; the lua/ and examples/
    # CMakeLists are read by the top one even with Lua and examples off.
    "libubox/CMakeLists.txt", "libubox/*.h", "libubox/lua/CMakeLists.txt", "libubox/examples/CMakeLists.txt",
    "libubox/sh/jshn.sh",
    *[f"libubox/{name}.c" for name in (
        "avl", "avl-cmp", "blob", "blobmsg", "uloop", "uloop-epoll", "usock", "ustream", "ustream-fd", "vlist",
        "utils", "safe_list", "runqueue", "md5", "kvlist", "ulog", "base64", "udebug", "udebug-remote",
        "blobmsg_json", "jshn", "json_script")],
    # uci: libuci and the uci command (uci_config.h is generated).
    "uci/CMakeLists.txt", "uci/uci_config.h.in", "uci/uci.h", "uci/uci_blob.h", "uci/uci_internal.h",
    "uci/ucimap.h", "uci/*.c",
    # ubus: ubusd, libubus, the ubus command.
    "ubus/CMakeLists.txt", "ubus/*.h", "ubus/lua/CMakeLists.txt", "ubus/examples/CMakeLists.txt",
    *[f"ubus/{name}.c" for name in (
        "cli", "libubus", "libubus-acl", "libubus-io", "libubus-obj", "libubus-req", "libubus-sub", "ubusd",
        "ubusd_acl", "ubusd_event", "ubusd_id", "ubusd_main", "ubusd_monitor", "ubusd_obj", "ubusd_proto")],
    # udebug: the library procd links.
    "udebug/lib.c", "udebug/lib-pcap.c", "udebug/udebug.h", "udebug/udebug-pcap.h",
    # procd as a service manager (DISABLE_INIT): no init, hotplug, jail or trace.
    "procd/CMakeLists.txt", "procd/*.h", "procd/plug/hotplug.h", "procd/upgraded/*", "procd/service/*",
    "procd/utils/*", "procd/make_syscall_h.sh", "procd/make_capabilities_h.sh",
    *[f"procd/{name}.c" for name in (
        "procd", "signal", "state", "hotplug-dispatch", "inittab", "rcS", "ubus", "system", "sysupgrade",
        "watchdog")],
    # rpcd without its file, iwinfo, rpc-sys and ucode plugins.
    "rpcd/CMakeLists.txt", "rpcd/include/rpcd/*.h",
    *[f"rpcd/{name}.c" for name in ("main", "exec", "session", "uci", "rc", "plugin")],
    # jsonpath (jsonfilter) with the lemon it generates its parser with.
    "jsonpath/CMakeLists.txt", "jsonpath/*.c", "jsonpath/*.h", "jsonpath/parser.y", "jsonpath/contrib/*",
    # ubox: validate_data alone.
    "ubox/validate/*",
    # From the OpenWrt tree: the shell libraries and files at their router
    # paths, and cmake.mk for the package build's CMake options.
    "openwrt/package/base-files/files/etc/rc.common",
    "openwrt/package/base-files/files/etc/init.d/boot",
    "openwrt/package/base-files/files/lib/functions.sh",
    "openwrt/package/base-files/files/lib/functions/service.sh",
    "openwrt/package/base-files/files/lib/functions/system.sh",
    "openwrt/package/system/procd/files/procd.sh",
    "openwrt/package/system/procd/files/reload_config",
    "openwrt/package/system/uci/files/lib/config/uci.sh",
    "openwrt/package/system/rpcd/files/rpcd.config",
    "openwrt/include/cmake.mk",
]


def matches(name, pattern):
    parts, pattern_parts = name.split("/"), pattern.split("/")
    return len(parts) == len(pattern_parts) and all(map(fnmatch.fnmatchcase, parts, pattern_parts))


def wanted(name):
    return any(matches(name, pattern) for pattern in FILES)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    output = sys.argv[2] if len(sys.argv) == 3 else os.path.join(HERE, "openwrt-userland.tar.xz")
    members = []
    with tarfile.open(sys.argv[1], "r:gz") as source:
        for member in source.getmembers():
            name = member.name[len("src/"):] if member.name.startswith("src/") else None
            if name and member.isfile() and wanted(name):
                members.append((member.name, member, source.extractfile(member).read()))
    unmatched = [p for p in FILES if not any(matches(n[len("src/"):], p) for n, _, _ in members)]
    if unmatched:
        sys.exit("make_archive: nothing matches " + ", ".join(unmatched))
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, member, data in sorted(members, key=lambda m: m[0]):
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), member.mode & 0o755, member.mtime
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            archive.addfile(info, io.BytesIO(data))
    with open(output, "wb") as file:
        file.write(lzma.compress(buffer.getvalue(), preset=9 | lzma.PRESET_EXTREME))
    print(f"{output}: {len(members)} files, {sum(len(d) for _, _, d in members)} bytes unpacked")


if __name__ == "__main__":
    main()
