"""OpenWrt's own user space for the package tests: ubusd, procd, rpcd, uci,
validate_data, jsonfilter, jshn and the shell libraries, built once per build
tree from the project's copy of their sources
(third_party/openwrt-userland) and laid out as a router's root file system.

    build(build_root) -> path of the router root (built, or found built)
    validate(rule, value) -> (accepted, exported): a value under a rule, as
        OpenWrt's validate_data judges an option holding it (builds the root
        on first use; needs root for a private mount namespace)
    validate_many(rule, values) -> [(accepted, exported)]: the same for many
        values in one call
    init_rules() -> {section: {option: (rule, default)}}: the init script's rules

Command line:
    python3 userland.py build [BUILD_ROOT]       build (once) and print the root
    python3 userland.py validate RULE VALUE...   validate_data's verdict per value

The programs are built for this machine (glibc) with its compiler, following
the building notes that come with the sources (third_party/openwrt-userland/
README.md). The root holds them with the C libraries they need, Debian's
BusyBox as /bin/sh and the applets, util-linux's flock (procd.sh locks with
it; Debian's BusyBox has none) and qemu-arm-static for the package's ARM
programs. It is built under BUILD_ROOT/userland/<digest>/, the digest being
that of the sources and of the recipe (class Build and the layout): a changed
source or recipe builds anew, anything else finds the root built."""

import fcntl
import hashlib
import inspect
import os
import shutil
import subprocess
import sys
import tarfile
from typing import NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.environ.get("ORVIK_SOURCE_DIR", os.path.join(HERE, "..", "..")))
BUILD_ROOT = os.path.abspath(os.environ.get("ORVIK_BUILD_ROOT", os.path.join(SOURCE, "build")))
ARCHIVE = os.path.join(SOURCE, "third_party", "openwrt-userland", "openwrt-userland.tar.xz")
INIT_SCRIPT = os.path.join(SOURCE, "openwrt", "orvik", "files", "orvik.init")
JOBS = os.environ.get("ORVIK_JOBS", "2")

# The router's PATH, as OpenWrt's /etc/profile sets it.
ROUTER_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
BUSYBOX = shutil.which("busybox") or "/bin/busybox"

# cmake.mk's release settings: -DNDEBUG alone, -O levels come from the projects.
CMAKE_COMMON = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG",
                "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_LIBDIR=lib"]

# glibc 2.36 has no strlcpy (musl does): defined before anything else,
# without including a header (which would fix the feature macros early).
STRLCPY = ("static inline __SIZE_TYPE__ strlcpy(char *d, const char *s, __SIZE_TYPE__ n)\n"
           "{ __SIZE_TYPE__ l = __builtin_strlen(s); if (n) { __SIZE_TYPE__ c = l < n - 1 ? l : n - 1;\n"
           "  __builtin_memcpy(d, s, c); d[c] = 0; } return l; }\n")

# Router path -> where it comes from in the build: ("stage", path) built and
# installed, ("src", path) from the sources as they are.
LAYOUT = {
    "/sbin/ubusd": ("stage", "usr/sbin/ubusd"),
    "/sbin/procd": ("stage", "usr/sbin/procd"),
    "/sbin/rpcd": ("stage", "usr/sbin/rpcd"),
    "/sbin/validate_data": ("stage", "usr/sbin/validate_data"),
    "/sbin/uci": ("stage", "usr/bin/uci"),
    "/bin/ubus": ("stage", "usr/bin/ubus"),
    "/usr/bin/jsonfilter": ("stage", "usr/bin/jsonpath"),
    "/usr/bin/jshn": ("stage", "usr/bin/jshn"),
    "/lib/libsetlbf.so": ("stage", "usr/lib/libsetlbf.so"),
    "/usr/share/libubox/jshn.sh": ("src", "libubox/sh/jshn.sh"),
    "/etc/rc.common": ("src", "openwrt/package/base-files/files/etc/rc.common"),
    "/etc/init.d/boot": ("src", "openwrt/package/base-files/files/etc/init.d/boot"),
    "/lib/functions.sh": ("src", "openwrt/package/base-files/files/lib/functions.sh"),
    "/lib/functions/service.sh": ("src", "openwrt/package/base-files/files/lib/functions/service.sh"),
    "/lib/functions/system.sh": ("src", "openwrt/package/base-files/files/lib/functions/system.sh"),
    "/lib/functions/procd.sh": ("src", "openwrt/package/system/procd/files/procd.sh"),
    "/sbin/reload_config": ("src", "openwrt/package/system/procd/files/reload_config"),
    "/lib/config/uci.sh": ("src", "openwrt/package/system/uci/files/lib/config/uci.sh"),
    "/etc/config/rpcd": ("src", "openwrt/package/system/rpcd/files/rpcd.config"),
}
# Taken from this machine: the programs that are not OpenWrt's own.
HOST_PROGRAMS = {"/usr/bin/flock": "/usr/bin/flock", "/usr/bin/qemu-arm-static": "/usr/bin/qemu-arm-static"}
EXECUTABLE = {"/sbin/reload_config", "/etc/init.d/boot"}


def digest():
    """Of the sources and of the recipe: the build steps and the layout (not
    the rest of this file, so that editing a test helper builds nothing)."""
    hashed = hashlib.sha256()
    with open(ARCHIVE, "rb") as file:
        hashed.update(file.read())
    hashed.update(inspect.getsource(Build).encode())
    hashed.update(repr((CMAKE_COMMON, STRLCPY, LAYOUT, HOST_PROGRAMS, sorted(EXECUTABLE), BUSYBOX)).encode())
    return hashed.hexdigest()[:16]


def run(command, log, cwd=None, env=None):
    """Runs a build command, its output appended to the file `log`."""
    with open(log, "a") as output:
        result = subprocess.run(command, cwd=cwd, env=env, stdout=output, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError(f"userland build: {' '.join(command)} failed (exit {result.returncode}); see {log}")


class Build:
    def __init__(self, work):
        self.work, self.logs = work, os.path.join(work, "logs")
        os.makedirs(self.logs)
        self.src, self.stage = os.path.join(work, "src"), os.path.join(work, "stage")
        self.include, self.lib = os.path.join(self.stage, "usr", "include"), os.path.join(self.stage, "usr", "lib")
        self.env = dict(os.environ, CFLAGS=f"-I{self.include}", LDFLAGS=f"-L{self.lib}")

    def cmake(self, name, *options, in_source=False):
        source = os.path.join(self.src, name)
        build = source if in_source else os.path.join(self.work, "build", name)
        log = os.path.join(self.logs, name + ".log")
        run(["cmake", "-S", source, "-B", build, *CMAKE_COMMON, f"-DCMAKE_PREFIX_PATH={self.stage}/usr", *options],
            log, env=self.env)
        run(["ninja", "-C", build, "-j", JOBS], log, env=self.env)
        run(["ninja", "-C", build, "install"], log, env=dict(self.env, DESTDIR=self.stage))

    def cc(self, output, sources, options, libraries):
        run(["cc", "-Os", "-std=gnu99", "-Wall", f"-I{self.include}", *options, *sources, "-o", output,
             f"-L{self.lib}", *libraries], os.path.join(self.logs, os.path.basename(output) + ".log"),
            cwd=self.src, env=self.env)

    def udebug(self):
        # udebug's CMake wants ucode: the library procd links, built directly.
        self.cc(os.path.join(self.lib, "libudebug.so"), ["udebug/lib.c", "udebug/lib-pcap.c"],
                ["-shared", "-fPIC", "-fwrapv"], ["-lubox", "-lubus"])
        for header in ("udebug.h", "udebug-pcap.h"):
            shutil.copy(os.path.join(self.src, "udebug", header), self.include)

    def procd(self):
        # As the service manager (no init). Its signal handler logs a message
        # that GCC 12 proves may be null (glibc prints "(null)").
        strlcpy = os.path.join(self.work, "strlcpy.h")
        with open(strlcpy, "w") as file:
            file.write(STRLCPY)
        self.cmake("procd", "-DDISABLE_INIT=1",
                   f"-DCMAKE_C_FLAGS=-include {strlcpy} -Wno-format-overflow -Wno-unused-function")

    def validate_data(self):
        os.makedirs(os.path.join(self.stage, "usr", "sbin"), exist_ok=True)
        self.cc(os.path.join(self.stage, "usr", "sbin", "validate_data"),
                ["ubox/validate/cli.c", "ubox/validate/validate.c"], [], ["-lubox", "-luci"])

    def programs(self):
        with tarfile.open(ARCHIVE) as archive:
            archive.extractall(self.work)
        self.cmake("libubox", "-DBUILD_LUA=OFF", "-DBUILD_EXAMPLES=OFF", "-DLUAPATH=/nonexistent")
        self.cmake("uci", "-DBUILD_LUA=OFF")
        self.cmake("ubus", "-DBUILD_LUA=OFF", "-DBUILD_EXAMPLES=OFF")
        self.udebug()
        self.procd()
        self.cmake("rpcd", "-DIWINFO_SUPPORT=OFF", "-DUCODE_SUPPORT=OFF", "-DFILE_SUPPORT=OFF",
                   "-DRPCSYS_SUPPORT=OFF")
        # jsonpath runs lemon with paths relative to the build folder.
        self.cmake("jsonpath", in_source=True)
        self.validate_data()

    def root(self, root):
        """The router root: OpenWrt's files at their paths, BusyBox, the
        libraries every program needs."""
        for directory in ("bin", "sbin", "usr/bin", "usr/sbin", "usr/lib", "lib", "etc/config", "etc/init.d",
                          "etc/uci-defaults", "etc/rc.d", "usr/libexec/rpcd", "usr/share/rpcd/acl.d", "dev",
                          "proc", "tmp", "root", "overlay"):
            os.makedirs(os.path.join(root, directory), exist_ok=True)
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        # As on OpenWrt, /var is the RAM disk's.
        os.symlink("tmp", os.path.join(root, "var"))
        programs = []
        for target, (kind, path) in LAYOUT.items():
            origin = os.path.join(self.stage if kind == "stage" else self.src, path)
            destination = root + target
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copy(origin, destination)
            if kind == "stage" and not target.endswith(".so"):
                programs.append(destination)
            if target in EXECUTABLE:
                os.chmod(destination, 0o755)
        for name in os.listdir(self.lib):
            if name.endswith(".so"):
                shutil.copy(os.path.join(self.lib, name), os.path.join(root, "usr", "lib"), follow_symlinks=True)
        for target, origin in HOST_PROGRAMS.items():
            shutil.copy(origin, root + target)
            programs.append(root + target)
        shutil.copy(BUSYBOX, os.path.join(root, "bin", "busybox"))
        programs.append(os.path.join(root, "bin", "busybox"))
        applets = subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True, check=True).stdout.split()
        for applet in applets:
            if not any(os.path.lexists(os.path.join(root, d, applet)) for d in ("bin", "sbin", "usr/bin", "usr/sbin")):
                os.symlink("busybox", os.path.join(root, "bin", applet))
        # The C libraries, at the paths the dynamic loader looks for them.
        libraries = set()
        for program in programs:
            found = subprocess.run(["ldd", program], capture_output=True, text=True,
                                   env=dict(os.environ, LD_LIBRARY_PATH=self.lib)).stdout
            for line in found.splitlines():
                words = line.split()
                path = words[2] if len(words) > 2 and words[1] == "=>" else words[0]
                if path.startswith("/") and not path.startswith(self.lib):
                    libraries.add(path)
        for library in sorted(libraries):
            destination = root + library
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copy(library, destination, follow_symlinks=True)
        with open(os.path.join(root, "etc", "passwd"), "w") as file:
            file.write("root:x:0:0:root:/root:/bin/ash\nnobody:*:65534:65534:nobody:/var:/bin/false\n")
        with open(os.path.join(root, "etc", "group"), "w") as file:
            file.write("root:x:0:\nnogroup:x:65534:\n")


def build(build_root=None):
    """The router root for this build tree, built if it is not there yet."""
    top = os.path.join(build_root or BUILD_ROOT, "userland")
    os.makedirs(top, exist_ok=True)
    with open(os.path.join(top, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        name = digest()
        root = os.path.join(top, name, "root")
        if os.path.exists(os.path.join(top, name, "complete")):
            return root
        for old in os.listdir(top):
            if not old.startswith("."):
                shutil.rmtree(os.path.join(top, old), ignore_errors=True)
        work = os.path.join(top, name)
        os.makedirs(work)
        builder = Build(work)
        builder.programs()
        builder.root(root)
        open(os.path.join(work, "complete"), "w").close()
        return root


def archive_file(path):
    """The bytes of a file of the sources (path below src/), read from the
    archive itself: no build needed."""
    with tarfile.open(ARCHIVE) as archive:
        return archive.extractfile("src/" + path).read()


def mountpoint(build_root=None):
    """An empty directory over which a router session mounts its own root
    (in a mount namespace of its own: every session can use the same one)."""
    path = os.path.join(build_root or BUILD_ROOT, "userland", ".mnt")
    os.makedirs(path, exist_ok=True)
    return path


class Validation(NamedTuple):
    accepted: bool
    exported: str | None    # what the option is set to for the caller; None: unset


def uci_quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


# Inside the root: validate_data on option "value" of sections v0, v1, ...
# as uci_validate_section runs it; per section "status,set-or-empty,hex".
VALIDATE_EACH = r"""
i=0
while [ "$i" -lt "$1" ]; do
	unset value
	out=$(/sbin/validate_data check check "v$i" "value:$2:$3" 2> /dev/null)
	status=$?
	eval "$out"
	printf '%s,%s,%s\n' "$status" "${value+set}" "$(printf %s "${value-}" | od -An -tx1 | tr -d ' \n')"
	i=$((i + 1))
done
"""


def validate_many(rule, values, default="", build_root=None):
    """[Validation] of each value under `rule` (with `default` for an empty
    value), as uci_load_validate runs validate_data: each value is an option
    of a section in /etc/config, validate_data's exit status is the verdict
    and its output, evaluated by the shell, the value exported. One private
    mount namespace over the built root, gone when the call returns."""
    root = build(build_root)
    config = "".join(f"config check 'v{index}'\n\toption value {uci_quote(value)}\n\n"
                     for index, value in enumerate(values))
    # The built root read-only, a RAM disk over /etc/config and /dev.
    outer = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && '
             'mount -t tmpfs tmpfs "$1/etc/config" && mount -t tmpfs tmpfs "$1/dev" && '
             'mknod -m 666 "$1/dev/null" c 1 3 && cat > "$1/etc/config/check" && '
             'exec chroot "$1" /bin/sh -c "$2" - "$3" "$4" "$5"')
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", outer, "-", root,
                             VALIDATE_EACH, str(len(values)), rule, default], input=config.encode(),
                            capture_output=True, env={"PATH": ROUTER_PATH}, timeout=120)
    lines = result.stdout.decode().splitlines()
    if result.returncode != 0 or len(lines) != len(values):
        raise RuntimeError(f"validate_data did not run: {result.stderr.decode()}")
    verdicts = []
    for line in lines:
        status, present, hexed = line.split(",")
        verdicts.append(Validation(status == "0", bytes.fromhex(hexed).decode() if present else None))
    return verdicts


def validate(rule, value, default="", build_root=None):
    """Validation(accepted, exported) of one value under `rule`."""
    return validate_many(rule, [value], default, build_root)[0]


def init_rules(script=INIT_SCRIPT):
    """{section: {option: (rule, default)}} of the init script's validation
    rules (COORDINATOR_RULES, SLAVE_RULES), read by sourcing the script as
    rc.common does (its top level only sets variables and defines functions)."""
    rules = {}
    for section in ("coordinator", "slave"):
        variable = section.upper() + "_RULES"
        result = subprocess.run([BUSYBOX, "ash", "-c", f'. "$1"; printf "%s\\n" "${variable}"', "-", script],
                                capture_output=True, text=True, check=True)
        rules[section] = {}
        for line in result.stdout.split():
            option, rest = line.split(":", 1)
            rule, default = rest.rsplit(":", 1)
            rules[section][option] = (rule, default)
    return rules


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "build":
        print(build(sys.argv[2] if len(sys.argv) > 2 else None))
    elif len(sys.argv) >= 4 and sys.argv[1] == "validate":
        for value, verdict in zip(sys.argv[3:], validate_many(sys.argv[2], sys.argv[3:])):
            print(f"{value!r}: {'accepted' if verdict.accepted else 'refused'}, exported {verdict.exported!r}")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
