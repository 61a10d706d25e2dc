"""Checks of the OpenWrt package, piece by piece: the scripts with
shellcheck, the package's CMake invocation as OpenWrt's include/cmake.mk
writes it, and the assembled .ipk. (The scripts run on OpenWrt's own user
space in test_service, test_settings, test_install and test_rpcd.)

Environment: ORVIK_SOURCE_DIR (the repository), ORVIK_BUILD_ROOT (builds;
the .ipk is in package/), ORVIK_MUSL_BIN (the musl compiler wrappers)."""

import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import userland
from ipk import ar_members

SOURCE, BUILD_ROOT = userland.SOURCE, userland.BUILD_ROOT
MUSL_BIN = os.environ.get("ORVIK_MUSL_BIN", os.path.join(BUILD_ROOT, "toolchain", "bin"))
FILES = os.path.join(SOURCE, "openwrt", "orvik", "files")
INIT = os.path.join(FILES, "orvik.init")


def strict_json(text):
    def no_duplicates(pairs):
        keys = [key for key, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key")
        return dict(pairs)

    def no_constant(name):
        raise ValueError("not JSON: " + name)

    return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)


class ShellcheckTest(unittest.TestCase):
    def test_installed_scripts_pass_shellcheck_for_dash(self):
        scripts = [os.path.join(FILES, name) for name in ("orvik.init", "orvik.uci-defaults", "orvik.rpcd")]
        result = subprocess.run(["shellcheck", "-s", "dash", "-e", "SC2034,SC3043", *scripts],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


def makefile_installs():
    with open(os.path.join(SOURCE, "openwrt", "orvik", "Makefile")) as file:
        makefile = file.read()
    block = re.search(r"^define Package/orvik/install\n(.*?)^endef", makefile, re.M | re.S).group(1)
    return re.findall(r"\$\(PKG_INSTALL_DIR\)/(\S+)", block)


# The product's own release flags (cmake/orvik_release.cmake), which must
# survive cmake.mk's CMAKE_<LANG>_FLAGS_RELEASE=-DNDEBUG.
RELEASE_FLAGS = ["-Os", "-ffunction-sections", "-fdata-sections", "-fno-exceptions", "-fno-rtti",
                 "-fno-asynchronous-unwind-tables", "-fno-unwind-tables", "-DNDEBUG"]

# Stand-ins for OpenWrt's rules.mk and package.mk: the variables
# include/cmake.mk reads (an ARM target, the musl wrappers as its cross
# toolchain) and a BuildPackage that shows what the package Makefile defines
# and the recipes that cmake.mk, OpenWrt's own, gives it. The target's flags
# (OpenWrt's -Os -pipe -mcpu=...) stay empty: with them CMake's compiler
# check would have Zig build its C and C++ run-time libraries once more in
# that mode, minutes on a fresh machine; the product sets its own.
STUB_RULES = """INCLUDE_DIR:=$(TOPDIR)/include
CP:=cp -fpR
NINJA:=ninja
ARCH:=arm
TARGET_CFLAGS:=
TARGET_CXXFLAGS:=
STAGING_DIR:=$(TOPDIR)/staging_dir/target
TOOLCHAIN_ROOT_DIR:=$(TOPDIR)/staging_dir/toolchain
all:
\t@:
"""
VARIABLES = ("PKG_LICENSE", "PKG_LICENSE_FILES", "PKG_MAINTAINER", "PKG_FILE_DEPENDS", "CMAKE_OPTIONS")
RECIPES = {"prepare": "Build/Prepare", "configure": "Build/Configure/Default", "compile": "Build/Compile/Default",
           "install": "Build/Install/Default"}
STUB_PACKAGE = ("BuildPackage = " + "".join(f"$(info {name}=$({name}))" for name in VARIABLES)
                + "".join(f"$(info {key}<<)$(info $(call {recipe}))$(info >>{key})" for key, recipe in RECIPES.items())
                + "\n")


def package_makefile(build_dir, install_dir, debug=False, cross=True):
    """The package Makefile as OpenWrt's build reads it, with PKG_BUILD_DIR
    build_dir and PKG_INSTALL_DIR install_dir: ({variable: value}, {recipe:
    shell text}) for the recipes of RECIPES. debug: an image with
    CONFIG_DEBUG; cross: the musl cross toolchain, else this machine's gcc."""
    bin_dir, prefix = (MUSL_BIN, "arm-musl-") if cross else ("/usr/bin", "")
    tools = {"TOOLCHAIN_BIN_DIRS": bin_dir, "TARGET_CC": prefix + ("cc" if cross else "gcc"),
             "TARGET_CXX": prefix + ("c++" if cross else "g++"), "TARGET_AR": prefix + "ar",
             "TARGET_NM": prefix + "nm", "TARGET_RANLIB": prefix + "ranlib"}
    stub = tempfile.mkdtemp(prefix="orvik-topdir-")
    try:
        os.makedirs(os.path.join(stub, "include"))
        with open(os.path.join(stub, "include", "cmake.mk"), "wb") as file:
            file.write(userland.archive_file("openwrt/include/cmake.mk"))
        for name, text in (("rules.mk", STUB_RULES), ("include/package.mk", STUB_PACKAGE)):
            with open(os.path.join(stub, name), "w") as file:
                file.write(text)
        arguments = [f"{name}={value}" for name, value in tools.items()]
        output = subprocess.run(["make", "-s", "-C", os.path.join(SOURCE, "openwrt", "orvik"), "TOPDIR=" + stub,
                                 "PKG_BUILD_DIR=" + build_dir, "PKG_INSTALL_DIR=" + install_dir,
                                 "CONFIG_DEBUG=" + ("y" if debug else ""), *arguments],
                                check=True, capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(stub)
    recipes = {}
    for key in RECIPES:
        text = output[output.index(f"{key}<<\n") + len(key) + 3:output.index(f">>{key}")]
        # A leading "+" is make's, not the shell's.
        recipes[key] = "\n".join(line.lstrip("\t").removeprefix("+") for line in text.splitlines())
    head = output[:output.index("prepare<<")]
    variables = dict(line.split("=", 1) for line in head.splitlines() if line.split("=", 1)[0] in VARIABLES)
    return variables, recipes


def cmake_cache(build):
    with open(os.path.join(build, "CMakeCache.txt")) as file:
        return dict(re.findall(r"^([A-Za-z_]+):[A-Z]+=(.*)$", file.read(), re.M))


def sh(script, env=None):
    subprocess.run(["sh", "-e", "-c", script], check=True, stdout=subprocess.DEVNULL, env=env)


class PackageBuildTest(unittest.TestCase):
    """The package's build reproduced: its Build/Prepare recipe as make
    expands it, then OpenWrt's cmake.mk: its configure recipe (its CMake
    options, then the Makefile's own), its compile and install recipes."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvik-pkg-build-")
        self.addCleanup(shutil.rmtree, self.work)
        # cmake.mk builds in the prepared source tree itself.
        self.build = os.path.join(self.work, "orvik-source")
        self.staging = os.path.join(self.work, "ipkg-install")
        os.makedirs(self.build)

    def makefile(self, **options):
        variables, recipes = package_makefile(self.build, self.staging, **options)
        sh(recipes["prepare"])
        return variables, recipes

    def test_metadata_names_license_file_and_maintainer(self):
        variables, _ = self.makefile()
        self.assertEqual(variables["PKG_LICENSE"], "MIT")
        self.assertEqual(variables["PKG_LICENSE_FILES"], "LICENSE")
        with open(os.path.join(self.build, "LICENSE")) as file:
            text = file.read()
        self.assertTrue(text.startswith("MIT License\n"))
        self.assertIn("Copyright (c) 2026 The orvik developers\n", text)
        self.assertRegex(variables["PKG_MAINTAINER"], r"^[^<>@]+ <[^@\s<>]+@[^@\s<>]+\.[a-z]+>$")

    def test_every_copied_source_is_a_file_dependency(self):
        variables, _ = self.makefile()
        depends = variables["PKG_FILE_DEPENDS"].split()
        for path in depends:
            self.assertTrue(os.path.exists(path), path)
            self.assertEqual(os.path.dirname(path), os.path.abspath(SOURCE))
        self.assertEqual(sorted(os.listdir(self.build)), sorted(os.path.basename(p) for p in depends))

    def test_release_build_keeps_its_flags_under_cmake_mk_even_for_a_debug_image(self):
        _, recipes = self.makefile(debug=True)
        # The cross toolchain's link rules (musl, no C++ library) come with
        # the toolchain file, as OpenWrt's come with its toolchain.
        env = dict(os.environ, CMAKE_TOOLCHAIN_FILE=os.path.join(SOURCE, "cmake", "armhf-musl-toolchain.cmake"),
                   ORVIK_MUSL_BIN=MUSL_BIN)
        for step in ("configure", "compile", "install"):
            sh(recipes[step], env)
        cache = cmake_cache(self.build)
        # cmake.mk asked for RelWithDebInfo and emptied the release flags.
        self.assertIn("-DCMAKE_BUILD_TYPE=RelWithDebInfo", recipes["configure"])
        self.assertEqual((cache["CMAKE_BUILD_TYPE"], cache["CMAKE_CXX_FLAGS_RELEASE"]), ("Release", "-DNDEBUG"))
        with open(os.path.join(self.build, "compile_commands.json")) as file:
            commands = json.load(file)
        product = [c["command"].split() for c in commands if "/coordinator/" in c["file"] or "/slave/" in c["file"]]
        self.assertTrue(product)
        for command in product:
            for flag in RELEASE_FLAGS:
                self.assertIn(flag, command)
        installed = sorted(os.path.relpath(os.path.join(d, f), self.staging)
                           for d, _, files in os.walk(self.staging) for f in files)
        self.assertEqual(installed, sorted(makefile_installs()))
        self.assertEqual(installed, ["usr/sbin/orvik_coordinator", "usr/sbin/orvik_slave"])

    def test_testing_stays_off_without_cross_compiling(self):
        # cmake.mk passes no BUILD_TESTING; its CMAKE_SYSTEM_NAME is what makes
        # CMake take the build for a cross build. Without that, the Makefile's
        # own options must keep the tests and the simulation out.
        _, recipes = self.makefile(cross=False)
        configure = re.sub(r" -DCMAKE_SYSTEM_[A-Z]+=\S*", "", recipes["configure"])
        self.assertNotIn("CMAKE_SYSTEM_NAME", configure)
        sh(configure)
        cache = cmake_cache(self.build)
        self.assertEqual((cache["ORVIK_TESTS"], cache["ORVIK_SIM"]), ("OFF", "OFF"))
        self.assertFalse(os.path.exists(os.path.join(self.build, "tests")))
        self.assertFalse(os.path.exists(os.path.join(self.build, "sim")))


class IpkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "VERSION")) as file:
            cls.version = file.read().strip() + "-1"
        cls.path = os.path.join(BUILD_ROOT, "package", f"orvik_{cls.version}_arm_cortex-a7_neon-vfpv4.ipk")
        with open(cls.path, "rb") as file:
            data = file.read()
        cls.members = ar_members(data)

    def tar(self, name):
        return tarfile.open(fileobj=io.BytesIO(self.members[name]), mode="r:gz")

    def test_archive_members(self):
        self.assertEqual(list(self.members), ["debian-binary", "control.tar.gz", "data.tar.gz"])
        self.assertEqual(self.members["debian-binary"], b"2.0\n")

    def test_control_fields_and_scripts(self):
        with self.tar("control.tar.gz") as control:
            names = sorted(m.name for m in control.getmembers() if m.isfile())
            self.assertEqual(names, ["./conffiles", "./control", "./postinst", "./postinst-pkg", "./prerm"])
            text = control.extractfile("./control").read().decode()
            fields = dict(line.split(": ", 1) for line in text.splitlines() if not line.startswith(" "))
            self.assertEqual(fields["Package"], "orvik")
            self.assertEqual(fields["Version"], self.version)
            self.assertEqual(fields["Depends"], "libc")
            self.assertEqual(fields["Architecture"], "arm_cortex-a7_neon-vfpv4")
            self.assertTrue(fields["Description"])
            with self.tar("data.tar.gz") as data:
                total = sum(m.size for m in data.getmembers() if m.isfile())
            self.assertEqual(int(fields["Installed-Size"]), total)
            self.assertEqual(control.extractfile("./conffiles").read(), b"/etc/config/orvik\n")
            for script, call in (("./postinst", "default_postinst"), ("./prerm", "default_prerm"),
                                 ("./postinst-pkg", "killall -HUP rpcd")):
                member = control.getmember(script)
                self.assertEqual(member.mode & 0o777, 0o755)
                self.assertIn(call, control.extractfile(member).read().decode())

    def test_data_files_modes_and_owner(self):
        expected = {
            "./usr/sbin/orvik_coordinator": 0o755, "./usr/sbin/orvik_slave": 0o755,
            "./etc/init.d/orvik": 0o755, "./etc/config/orvik": 0o600,
            "./etc/uci-defaults/90_orvik": 0o755, "./usr/libexec/rpcd/orvik": 0o755,
            "./usr/share/rpcd/acl.d/orvik.json": 0o644,
        }
        with self.tar("data.tar.gz") as data:
            files = {m.name: m for m in data.getmembers() if m.isfile()}
            self.assertEqual(sorted(files), sorted(expected))
            for name, member in files.items():
                self.assertEqual(member.mode & 0o777, expected[name], name)
                self.assertEqual((member.uid, member.gid), (0, 0), name)
            with open(INIT, "rb") as file:
                self.assertEqual(data.extractfile("./etc/init.d/orvik").read(), file.read())
            for program in ("orvik_coordinator", "orvik_slave"):
                elf = data.extractfile(f"./usr/sbin/{program}").read()
                self.assertEqual(elf[:4], b"\x7fELF")
                self.assertEqual(elf[4], 1)                      # 32-bit
                self.assertEqual(int.from_bytes(elf[18:20], "little"), 40)  # ARM
                self.assertNotIn(b".symtab", elf)                # stripped


if __name__ == "__main__":
    unittest.main()
