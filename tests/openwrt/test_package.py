"""Checks of the OpenWrt package, piece by piece, without the OpenWrt SDK:
the shell scripts with shellcheck and under BusyBox ash against stand-ins for
procd's shell API, the rpcd plugin's answers, the package's CMake invocation
and the assembled .ipk.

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

SOURCE = os.environ.get("ORVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_ROOT = os.environ.get("ORVIK_BUILD_ROOT", os.path.join(SOURCE, "build"))
MUSL_BIN = os.environ.get("ORVIK_MUSL_BIN", os.path.join(BUILD_ROOT, "toolchain", "bin"))
FILES = os.path.join(SOURCE, "openwrt", "orvik", "files")
STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins")
STANDIN_PATH = os.path.join(STANDINS, "bin") + ":/usr/bin:/bin"
INIT = os.path.join(FILES, "orvik.init")

DEFAULT_SLAVE_CONF = "role=0\norvik_lan_ifname=br-lan\n"
DEFAULT_COORDINATOR_CONF = ("root=true\nbroadcast_address=192.168.1.255\nbroadcast_port=12101\n"
                            "training_start_hour=0\ntraining_frequency_minutes=0\ntraining_confirm_windows=8\n")


def busybox_ash():
    return [shutil.which("busybox") or "busybox", "ash"]


def uci_file(options):
    """A UCI file from the package's defaults with `options` ({(section,
    option): value}) changed."""
    with open(os.path.join(FILES, "orvik.config")) as file:
        text = file.read()
    for (section, option), value in options.items():
        pattern = re.compile(r"(config \w+ '" + section + r"'\n(?:[^\n]*\n)*?\toption " + option + r" )'[^']*'")
        text, count = pattern.subn(lambda m: m.group(1) + "'" + value + "'", text)
        assert count == 1, (section, option)
    return text


def strict_json(text):
    def no_duplicates(pairs):
        keys = [key for key, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key")
        return dict(pairs)

    def no_constant(name):
        raise ValueError("not JSON: " + name)

    return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)


def ar_members(data):
    members = {}
    assert data.startswith(b"!<arch>\n")
    offset = 8
    while offset < len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode().strip())
        members[name] = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size % 2)
    return members


class ShellcheckTest(unittest.TestCase):
    def test_installed_scripts_pass_shellcheck_for_dash(self):
        scripts = [os.path.join(FILES, name) for name in ("orvik.init", "orvik.uci-defaults", "orvik.rpcd")]
        result = subprocess.run(["shellcheck", "-s", "dash", "-e", "SC2034,SC3043", *scripts],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


# What service_triggers adds to every service message.
SERVICE_TRIGGERS = ["procd_add_reload_trigger orvik", "procd_add_validation validate_coordinator_section",
                    "procd_add_validation validate_slave_section"]


class InitScriptTest(unittest.TestCase):
    """The init script under BusyBox ash with stand-ins for rc.common,
    procd.sh and functions.sh."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvik-init-")
        self.addCleanup(shutil.rmtree, self.work)
        self.uci_dir = os.path.join(self.work, "config")
        self.var_dir = os.path.join(self.work, "var", "etc", "orvik")
        self.sbin = os.path.join(self.work, "sbin")
        os.makedirs(self.uci_dir)
        os.makedirs(self.sbin)
        # rc.common names the service after the script, as on the router.
        os.makedirs(os.path.join(self.work, "init.d"))
        self.init = os.path.join(self.work, "init.d", "orvik")
        shutil.copy(INIT, self.init)
        # A stand-in slave records how the stop path runs it.
        with open(os.path.join(self.sbin, "orvik_slave"), "w") as file:
            file.write('#!/bin/sh\nprintf \'%s %s\\n\' "ORVIK_CONF=$ORVIK_CONF" "$*" >> "$ORVIK_SLAVE_LOG"\n')
        os.chmod(os.path.join(self.sbin, "orvik_slave"), 0o755)
        self.system_log = os.path.join(self.work, "system.log")

    def run_action(self, action, options=None):
        with open(os.path.join(self.uci_dir, "orvik"), "w") as file:
            file.write(uci_file(options or {}))
        log = os.path.join(self.work, "procd.log")
        if os.path.exists(log):
            os.remove(log)
        env = {"PATH": STANDIN_PATH, "PROCD_LOG": log, "UCI_CONFIG_DIR": self.uci_dir,
               "UCI_SAVE_DIR": os.path.join(self.work, "uci-save"), "ORVIK_VAR_DIR": self.var_dir,
               "ORVIK_SBIN": self.sbin, "ORVIK_SLAVE_LOG": os.path.join(self.work, "slave.log"),
               "ORVIK_STATE_FILE": os.path.join(self.work, "state.json"),
               "ORVIK_STATUS_FILE": os.path.join(self.work, "sa.log"), "LOGGER_LOG": self.system_log}
        result = subprocess.run(busybox_ash() + [os.path.join(STANDINS, "rc.common"), self.init, action],
                                env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        with open(log) as file:
            return file.read().splitlines()

    def read_var(self, name):
        path = os.path.join(self.var_dir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as file:
            return file.read().decode()

    def slave_instance(self):
        conf = os.path.join(self.var_dir, "slave.conf")
        return ["procd_open_instance slave",
                f"procd_set_param command {self.sbin}/orvik_slave",
                f"procd_set_param env ORVIK_CONF={conf}",
                f"procd_set_param file {conf}",
                "procd_set_param respawn",
                "procd_set_param stdout 1",
                "procd_set_param stderr 1",
                "procd_close_instance"]

    def coordinator_instance(self):
        conf = os.path.join(self.var_dir, "coordinator.conf")
        return ["procd_open_instance coordinator",
                f"procd_set_param command {self.sbin}/orvik_coordinator",
                f"procd_set_param env ORVIK_CONF={conf}",
                f"procd_set_param file {self.var_dir}/coordinator.start",
                "procd_set_param respawn",
                "procd_set_param stdout 1",
                "procd_set_param stderr 1",
                "procd_close_instance"]

    def test_node_that_is_not_the_root_runs_the_slave_only(self):
        calls = self.run_action("start")
        self.assertEqual(calls, [f"procd_open_service orvik {self.init}", *self.slave_instance(),
                                 *SERVICE_TRIGGERS, "procd_close_service"])
        self.assertEqual(self.read_var("slave.conf"), DEFAULT_SLAVE_CONF)
        self.assertIsNone(self.read_var("coordinator.conf"))

    def test_root_node_runs_slave_and_coordinator(self):
        calls = self.run_action("start", {("coordinator", "root"): "1"})
        self.assertEqual(calls, [f"procd_open_service orvik {self.init}", *self.slave_instance(),
                                 *self.coordinator_instance(), *SERVICE_TRIGGERS, "procd_close_service"])
        self.assertEqual(self.read_var("slave.conf"), DEFAULT_SLAVE_CONF)
        self.assertEqual(self.read_var("coordinator.conf"), DEFAULT_COORDINATOR_CONF)
        self.assertEqual(self.read_var("coordinator.start"), "broadcast_port=12101\n")

    def test_each_key_reaches_its_program_settings(self):
        cases = [
            ("coordinator", "broadcast_address", "198.18.0.255", "coordinator.conf",
             DEFAULT_COORDINATOR_CONF.replace("192.168.1.255", "198.18.0.255")),
            ("coordinator", "broadcast_port", "12102", "coordinator.conf",
             DEFAULT_COORDINATOR_CONF.replace("=12101", "=12102")),
            ("coordinator", "training_start_hour", "4", "coordinator.conf",
             DEFAULT_COORDINATOR_CONF.replace("training_start_hour=0", "training_start_hour=4")),
            ("coordinator", "training_frequency_minutes", "60", "coordinator.conf",
             DEFAULT_COORDINATOR_CONF.replace("minutes=0", "minutes=60")),
            ("coordinator", "training_confirm_windows", "0", "coordinator.conf",
             DEFAULT_COORDINATOR_CONF.replace("windows=8", "windows=0")),
            ("slave", "role", "1", "slave.conf", "role=1\norvik_lan_ifname=br-lan\n"),
            ("slave", "orvik_lan_ifname", "br-mesh", "slave.conf", "role=0\norvik_lan_ifname=br-mesh\n"),
        ]
        for section, option, value, name, expected in cases:
            with self.subTest(option=option):
                self.run_action("start", {("coordinator", "root"): "1", (section, option): value})
                self.assertEqual(self.read_var(name), expected)
                other = "slave.conf" if name == "coordinator.conf" else "coordinator.conf"
                self.assertEqual(self.read_var(other),
                                 DEFAULT_SLAVE_CONF if other == "slave.conf" else DEFAULT_COORDINATOR_CONF)

    def test_reload_rewrites_settings_and_keeps_unchanged_instances_identical(self):
        root = {("coordinator", "root"): "1"}
        first = self.run_action("start", root)
        # A coordinator key: its file changes, both instance definitions stay
        # the same, so procd restarts neither and the coordinator reads the new
        # file on its next pass.
        second = self.run_action("reload", {**root, ("coordinator", "training_start_hour"): "5"})
        self.assertEqual(second, first)
        self.assertIn("training_start_hour=5\n", self.read_var("coordinator.conf"))
        self.assertEqual(self.read_var("slave.conf"), DEFAULT_SLAVE_CONF)
        # A slave key: the slave's watched file changes (procd restarts it).
        third = self.run_action("reload", {**root, ("slave", "role"): "1"})
        self.assertEqual(third, first)
        self.assertEqual(self.read_var("slave.conf"), "role=1\norvik_lan_ifname=br-lan\n")
        # The port is only read at start: it changes the coordinator's
        # watched file (procd restarts it).
        fourth = self.run_action("reload", {**root, ("coordinator", "broadcast_port"): "12200"})
        self.assertEqual(fourth, first)
        self.assertEqual(self.read_var("coordinator.start"), "broadcast_port=12200\n")
        # Root no longer set: no coordinator instance, no settings for it.
        fifth = self.run_action("reload")
        self.assertNotIn("procd_open_instance coordinator", fifth)
        self.assertIsNone(self.read_var("coordinator.conf"))
        self.assertIsNone(self.read_var("coordinator.start"))

    def test_stop_puts_the_radio_back_with_the_slave_settings(self):
        self.run_action("start")
        calls = self.run_action("stop")
        self.assertEqual(calls, ["procd_kill orvik"])
        with open(os.path.join(self.work, "slave.log")) as file:
            self.assertEqual(file.read(), f"ORVIK_CONF={self.var_dir}/slave.conf -m 3\n")


class UciDefaultsTest(unittest.TestCase):
    def run_script(self, old_conf):
        work = tempfile.mkdtemp(prefix="orvik-uci-defaults-")
        self.addCleanup(shutil.rmtree, work)
        os.makedirs(os.path.join(work, "root", "etc"))
        os.makedirs(os.path.join(work, "bin"))
        log = os.path.join(work, "uci.log")
        with open(os.path.join(work, "bin", "uci"), "w") as file:
            file.write('#!/bin/sh\nprintf \'%s|\' "$@" >> "$UCI_LOG"\necho >> "$UCI_LOG"\n')
        os.chmod(os.path.join(work, "bin", "uci"), 0o755)
        if old_conf is not None:
            with open(os.path.join(work, "root", "etc", "orvik.conf"), "w") as file:
                file.write(old_conf)
        env = {"PATH": os.path.join(work, "bin") + ":/usr/bin:/bin", "UCI_LOG": log,
               "IPKG_INSTROOT": os.path.join(work, "root")}
        result = subprocess.run(busybox_ash() + [os.path.join(FILES, "orvik.uci-defaults")], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = []
        if os.path.exists(log):
            with open(log) as file:
                calls = file.read().splitlines()
        return calls, sorted(os.listdir(os.path.join(work, "root", "etc")))

    def test_imports_every_key_once(self):
        calls, files = self.run_script(
            "# old settings\nroot=true\nbroadcast_address=10.0.0.255\r\nbroadcast_port=12102\n"
            "training_start_hour=3\ntraining_frequency_minutes=30\nrole=1\norvik_lan_ifname=br-x\n"
            "unknown=1\nno equals sign\nrole=0")
        self.assertEqual(calls, [
            "-q|set|orvik.coordinator.root=1|", "-q|set|orvik.coordinator.broadcast_address=10.0.0.255|",
            "-q|set|orvik.coordinator.broadcast_port=12102|", "-q|set|orvik.coordinator.training_start_hour=3|",
            "-q|set|orvik.coordinator.training_frequency_minutes=30|", "-q|set|orvik.slave.role=1|",
            "-q|set|orvik.slave.orvik_lan_ifname=br-x|", "-q|set|orvik.slave.role=0|", "-q|commit|orvik|"])
        self.assertEqual(files, ["orvik.conf.imported"])

    def test_root_other_than_exactly_true_is_not_root(self):
        for value in ("True", "true ", "1"):
            with self.subTest(value=value):
                calls, _ = self.run_script(f"root={value}\n")
                self.assertEqual(calls[0], "-q|set|orvik.coordinator.root=0|")

    def test_without_old_file_changes_nothing(self):
        calls, files = self.run_script(None)
        self.assertEqual(calls, [])
        self.assertEqual(files, [])


class RpcdPluginTest(unittest.TestCase):
    def call(self, args, state_file):
        env = {"PATH": STANDIN_PATH, "ORVIK_STATE_FILE": state_file}
        result = subprocess.run(busybox_ash() + [os.path.join(FILES, "orvik.rpcd"), *args], env=env,
                                input="{}", capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return strict_json(result.stdout)

    def test_list_names_the_status_method(self):
        self.assertEqual(self.call(["list"], "/nonexistent"), {"status": {}})

    def test_status_serves_only_a_root_owned_regular_file_holding_an_object(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to own files as root and as another account")
        work = tempfile.mkdtemp(prefix="orvik-rpcd-")
        self.addCleanup(shutil.rmtree, work)
        sample = {"format_version": 2, "nodes": [{"mac": "00:11:22:33:44:55", "rx_pattern": 2}]}
        good = os.path.join(work, "good.json")
        with open(good, "w") as file:
            file.write(json.dumps(sample, separators=(",", ":")) + "\n")
        self.assertEqual(self.call(["call", "status"], good), sample)
        text = json.dumps(sample)
        cases = [
            # name, content (None: absent), owner uid, symbolic link to the good file, error
            ("missing", None, 0, False, "no state file"),
            ("link", None, 0, True, "state file is not a regular file"),
            ("foreign", text, 65534, False, "state file is not owned by root"),
            ("empty", "", 0, False, "state file is not a JSON object"),
            ("truncated", text[:len(text) // 2], 0, False, "state file is not a JSON object"),
            ("array", "[1,2]\n", 0, False, "state file is not a JSON object"),
        ]
        for name, content, owner, link, error in cases:
            with self.subTest(state=name):
                path = os.path.join(work, name)
                if link:
                    os.symlink(good, path)
                elif content is not None:
                    with open(path, "w") as file:
                        file.write(content)
                    os.chown(path, owner, owner)
                self.assertEqual(self.call(["call", "status"], path), {"error": error})
        os.mkdir(os.path.join(work, "directory"))
        self.assertEqual(self.call(["call", "status"], os.path.join(work, "directory")),
                         {"error": "state file is not a regular file"})

    def test_acl_grants_status_read_only(self):
        with open(os.path.join(FILES, "orvik.acl.json")) as file:
            acl = strict_json(file.read())
        self.assertEqual(list(acl), ["orvik"])
        self.assertEqual(acl["orvik"]["read"], {"ubus": {"orvik": ["status"]}})
        self.assertNotIn("write", acl["orvik"])


def makefile_installs():
    with open(os.path.join(SOURCE, "openwrt", "orvik", "Makefile")) as file:
        makefile = file.read()
    block = re.search(r"^define Package/orvik/install\n(.*?)^endef", makefile, re.M | re.S).group(1)
    return re.findall(r"\$\(PKG_INSTALL_DIR\)/(\S+)", block)


# Stand-ins for the build system's includes: just enough for GNU make to read
# the package Makefile and show what it defines.
STUB_RULES = "INCLUDE_DIR:=$(TOPDIR)/include\nCP:=cp -fpR\nall:\n\t@:\n"
STUB_CMAKE = "".join(f"$(info {name}=$({name}))" for name in (
    "PKG_LICENSE", "PKG_LICENSE_FILES", "PKG_MAINTAINER", "PKG_FILE_DEPENDS", "CMAKE_OPTIONS"))
STUB_CMAKE = "BuildPackage = " + STUB_CMAKE + "$(info PREPARE<<)$(info $(Build/Prepare))$(info >>PREPARE)\n"


def makefile_variables(build_dir):
    """The package Makefile as GNU make reads it: its variables, and the
    Build/Prepare recipe with PKG_BUILD_DIR set to build_dir."""
    stub = tempfile.mkdtemp(prefix="orvik-topdir-")
    try:
        os.makedirs(os.path.join(stub, "include"))
        for name, text in (("rules.mk", STUB_RULES), ("include/package.mk", ""), ("include/cmake.mk", STUB_CMAKE)):
            with open(os.path.join(stub, name), "w") as file:
                file.write(text)
        output = subprocess.run(["make", "-s", "-C", os.path.join(SOURCE, "openwrt", "orvik"), "TOPDIR=" + stub,
                                 "PKG_BUILD_DIR=" + build_dir], check=True, capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(stub)
    prepare = output[output.index("PREPARE<<\n") + 10:output.index(">>PREPARE")]
    variables = dict(line.split("=", 1) for line in output[:output.index("PREPARE<<")].splitlines())
    return variables, prepare


# The options include/cmake.mk passes to every CMake package; a debug image
# (CONFIG_DEBUG) gets RelWithDebInfo instead of Release. No BUILD_TESTING.
def cmake_mk_options(debug):
    return ["-DCMAKE_SYSTEM_NAME=Linux", "-DCMAKE_BUILD_TYPE=" + ("RelWithDebInfo" if debug else "Release"),
            "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_STRIP=:", "-DCMAKE_SKIP_RPATH=TRUE"]


def cmake_cache(build):
    with open(os.path.join(build, "CMakeCache.txt")) as file:
        return dict(re.findall(r"^([A-Za-z_]+):[A-Z]+=(.*)$", file.read(), re.M))


class PackageBuildTest(unittest.TestCase):
    """The package's build reproduced: its Build/Prepare recipe as make
    expands it, then CMake with cmake.mk's options and the Makefile's own."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvik-pkg-build-")
        self.addCleanup(shutil.rmtree, self.work)
        self.source = os.path.join(self.work, "orvik-source")
        os.makedirs(self.source)
        self.variables, prepare = makefile_variables(self.source)
        subprocess.run(["sh", "-e", "-c", prepare], check=True)
        self.options = self.variables["CMAKE_OPTIONS"].split()

    def test_metadata_names_license_file_and_maintainer(self):
        self.assertEqual(self.variables["PKG_LICENSE"], "MIT")
        self.assertEqual(self.variables["PKG_LICENSE_FILES"], "LICENSE")
        with open(os.path.join(self.source, "LICENSE")) as file:
            text = file.read()
        self.assertTrue(text.startswith("MIT License\n"))
        self.assertIn("Copyright (c) 2026 The orvik developers\n", text)
        self.assertRegex(self.variables["PKG_MAINTAINER"], r"^[^<>@]+ <[^@\s<>]+@[^@\s<>]+\.[a-z]+>$")

    def test_every_copied_source_is_a_file_dependency(self):
        depends = self.variables["PKG_FILE_DEPENDS"].split()
        for path in depends:
            self.assertTrue(os.path.exists(path), path)
            self.assertEqual(os.path.dirname(path), os.path.abspath(SOURCE))
        self.assertEqual(sorted(os.listdir(self.source)), sorted(os.path.basename(p) for p in depends))

    def test_prepared_tree_builds_release_even_for_a_debug_image(self):
        build, staging = os.path.join(self.work, "build"), os.path.join(self.work, "ipkg-install")
        subprocess.run(["cmake", "-S", self.source, "-B", build, "-G", "Ninja",
                        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "armhf-musl-toolchain.cmake"),
                        "-DORVIK_MUSL_BIN=" + MUSL_BIN, *cmake_mk_options(debug=True), *self.options],
                       check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(cmake_cache(build)["CMAKE_BUILD_TYPE"], "Release")
        with open(os.path.join(build, "compile_commands.json")) as file:
            commands = json.load(file)
        product = [c["command"] for c in commands if "/coordinator/" in c["file"] or "/slave/" in c["file"]]
        self.assertTrue(product)
        for command in product:
            self.assertIn("-fno-exceptions", command)
        subprocess.run(["ninja", "-C", build, "install"], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DESTDIR=staging))
        installed = sorted(os.path.relpath(os.path.join(d, f), staging)
                           for d, _, files in os.walk(staging) for f in files)
        self.assertEqual(installed, sorted(makefile_installs()))
        self.assertEqual(installed, ["usr/sbin/orvik_coordinator", "usr/sbin/orvik_slave"])

    def test_testing_stays_off_without_cross_compiling(self):
        # cmake.mk passes no BUILD_TESTING; its CMAKE_SYSTEM_NAME is what makes
        # CMake take the build for a cross build. Without that, the Makefile's
        # own options must keep the tests and the simulation out.
        build = os.path.join(self.work, "native")
        options = [o for o in cmake_mk_options(debug=False) if not o.startswith("-DCMAKE_SYSTEM_NAME=")]
        subprocess.run(["cmake", "-S", self.source, "-B", build, "-G", "Ninja", *options, *self.options],
                       check=True, stdout=subprocess.DEVNULL)
        cache = cmake_cache(build)
        self.assertEqual((cache["ORVIK_TESTS"], cache["ORVIK_SIM"]), ("OFF", "OFF"))
        self.assertFalse(os.path.exists(os.path.join(build, "tests")))
        self.assertFalse(os.path.exists(os.path.join(build, "sim")))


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
            self.assertEqual(names, ["./conffiles", "./control", "./postinst", "./prerm"])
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
            for script, call in (("./postinst", "default_postinst"), ("./prerm", "default_prerm")):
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
