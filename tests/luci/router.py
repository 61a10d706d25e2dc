"""A router's web side for LuCI's views in a test browser.

One `Router` is one router: an HTTP server on this namespace's loopback that
answers a browser as an OpenWrt router does for LuCI:

- uhttpd: the static files (LuCI's client framework from third_party/luci,
  the app's htdocs over it) and the ubus JSON-RPC endpoint `/ubus/`, which
  checks every call against the session's ACL first (-32002 "Access denied"),
  then looks the object up (-32000 "Object not found"), and answers
  `[status]` or `[status, data]`;
- rpcd: `session` (login with ACL grants computed from the acl.d files as
  rpcd does, `access`, `get`/`set`), `uci` (`get`, `set`, `delete`,
  `changes`, `revert`, `commit`, `apply` with rollback, `confirm`: staged per
  session, with rpcd's status codes and reply shapes), and the `orvik` exec
  plugin, whose answers the scenario gives;
- LuCI's dispatcher (ucode): login with the `sysauth_http` cookie, the menu
  and its ACL depends, a view's page as the bootstrap theme's templates write
  it, translations, and the `admin/uci` apply, confirm and revert actions.

The behaviour is that of rpcd 9389775 (uci.c, session.c, plugin.c, exec.c),
LuCI daca0e8 (ucode/dispatcher.uc, controller/admin/index.uc and uci.uc,
template/view.ut, the bootstrap theme's header.ut and footer.ut): the
sources were read for the replies and codes. uhttpd's ubus endpoint is the
JSON-RPC protocol of LuCI's own fallback endpoint (controller/admin/index.uc,
action_ubus), except that a missing object is -32000 "Object not found" as
uhttpd answers it. What the tests need no more of is left out: no other ubus
objects, `uci add`, `order` and `rename` (absent: "Method not found"), no
session timeouts, `cgi-exec` is refused (403) as cgi-io refuses a command
the session is not granted.

Every request is recorded (`requests`, `calls`), as are the `config.change`
events rpcd sends procd (`events`) and the configuration as committed
(`committed`). Beside LuCI's, the pages carry the test's own scripts:
screen.js (animation frames on a timer, which headless Chromium under virtual
time does not run) and, when the scenario has one, the driver (driver.js).
"""

import copy
import fnmatch
import http.cookies
import http.server
import json
import os
import secrets
import shlex
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
LUCI = os.path.join(SOURCE, "third_party", "luci")
LUCI_BASE = os.path.join(LUCI, "modules", "luci-base")
THEME = os.path.join(LUCI, "themes", "luci-theme-bootstrap", "htdocs", "luci-static")
APP = os.path.join(SOURCE, "openwrt", "luci-app-orvik")
PACKAGE_CONFIG = os.path.join(SOURCE, "openwrt", "orvik", "files", "orvik.config")
LUCI_CONFIG = os.path.join(LUCI_BASE, "root", "etc", "config", "luci")
# The test's own scripts on the pages it serves.
TEST_SCRIPTS = {"/test/driver.js": os.path.join(HERE, "driver.js"), "/test/screen.js": os.path.join(HERE, "screen.js"),
                "/test/marks.js": os.path.join(HERE, "marks.js")}

# Where a request path's static file comes from, first match first.
STATIC = [
    ("/luci-static/resources/", os.path.join(APP, "htdocs", "luci-static", "resources")),
    ("/luci-static/resources/", os.path.join(LUCI_BASE, "htdocs", "luci-static", "resources")),
    ("/luci-static/resources/", os.path.join(THEME, "resources")),
    ("/luci-static/bootstrap/", os.path.join(THEME, "bootstrap")),
    # The theme's dark and light variants are links to it.
    ("/luci-static/bootstrap-dark/", os.path.join(THEME, "bootstrap")),
    ("/luci-static/bootstrap-light/", os.path.join(THEME, "bootstrap")),
]
TYPES = {".js": "application/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml",
         ".json": "application/json"}

# ubus status codes (libubus), as rpcd returns them.
OK, INVALID_ARGUMENT, METHOD_NOT_FOUND, NOT_FOUND, NO_DATA, PERMISSION_DENIED = 0, 2, 3, 4, 5, 6
DEFAULT_SID = "0" * 32

# The router's network devices as rpcd-mod-luci's getNetworkDevices lists
# them (the fields network.js's initNetworkState reads): the LAN bridge over
# two ports, a guest bridge, the WAN port.
def _device(index, mac, devtype="ethernet", up=True, ipaddrs=(), ports=None):
    device = {"ifindex": index, "flags": {"up": up, "broadcast": True, "multicast": True}, "link": {"carrier": up},
              "mac": mac, "type": 1, "devtype": devtype, "mtu": 1500, "qlen": 1000, "wireless": False,
              "ipaddrs": [{"address": a, "netmask": "255.255.255.0"} for a in ipaddrs], "ip6addrs": [],
              "stats": {"rx_bytes": 0, "tx_bytes": 0}}
    if ports is not None:
        device.update(bridge=True, ports=list(ports), id="8000.%s" % mac.replace(":", ""), stp=False)
    return device


NETWORK_DEVICES = {
    "lo": _device(1, "00:00:00:00:00:00", ipaddrs=["127.0.0.1"]),
    "lan1": _device(3, "02:0a:00:00:01:21"),
    "lan2": _device(4, "02:0a:00:00:01:23", up=False),
    "wan": _device(5, "02:0a:00:00:01:24", ipaddrs=["203.0.113.7"]),
    "br-lan": _device(6, "02:0a:00:00:01:20", "bridge", ipaddrs=["198.18.0.10"], ports=["lan1", "lan2"]),
    "br-guest": _device(7, "02:0a:00:00:01:25", "bridge", ipaddrs=["198.18.1.1"], ports=[]),
}

# rpcd's own acl.d/unauthenticated.json: what every session may call.
RPCD_UNAUTHENTICATED = {"unauthenticated": {"description": "Access controls for unauthenticated requests",
                                            "read": {"ubus": {"session": ["access", "login"]}}}}


def read_json(path):
    with open(path) as f:
        return json.load(f)


def acl_files(app_acl=None):
    """The acl.d files of the router: rpcd's, LuCI's base and the app's
    (`app_acl` instead of the app's file, for a router that has another)."""
    return [RPCD_UNAUTHENTICATED,
            read_json(os.path.join(LUCI_BASE, "root", "usr", "share", "rpcd", "acl.d", "luci-base.json")),
            app_acl if app_acl is not None else
            read_json(os.path.join(APP, "root", "usr", "share", "rpcd", "acl.d", "luci-app-orvik.json"))]


# ---------------------------------------------------------------- UCI

def parse_uci(text):
    """A UCI file as [section]: {"name", "type", "anonymous", "options"}."""
    sections = []
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "config":
            anonymous = len(words) < 3
            name = words[2] if not anonymous else "cfg%06x" % len(sections)
            sections.append({"name": name, "type": words[1], "anonymous": anonymous, "options": {}})
        elif words[0] == "option":
            sections[-1]["options"][words[1]] = words[2]
        elif words[0] == "list":
            sections[-1]["options"].setdefault(words[1], []).append(words[2])
    return sections


def parse_uci_options(text):
    """A UCI file as {section: {option: value}}."""
    return {s["name"]: s["options"] for s in parse_uci(text)}


def valid_name(name):
    """rpc_uci_verify_name: letters, digits and '_'."""
    return isinstance(name, str) and bool(name) and all(c.isascii() and c.isalnum() or c == "_" for c in name)


def with_deltas(sections, deltas):
    """A package with a session's staged changes applied, as uci_load does."""
    sections = copy.deepcopy(sections)
    by_name = {s["name"]: s for s in sections}
    for delta in deltas:
        command, section = delta[0], by_name.get(delta[1])
        if section is None:
            continue
        if command == "set":
            section["options"][delta[2]] = delta[3]
        elif command == "remove" and len(delta) == 3:
            section["options"].pop(delta[2], None)
        elif command == "remove":
            sections.remove(section)
            del by_name[delta[1]]
    return sections


# ---------------------------------------------------------------- rpcd

class Rpcd:
    """Sessions, the uci object and the orvik plugin of one router."""

    def __init__(self, configs, logins, acls, status, devices=None):
        self.lock = threading.RLock()
        self.committed = {name: parse_uci(text) for name, text in configs.items()}
        self.logins = logins
        self.acls = acls
        self.status = status
        self.status_calls = 0
        self.deltas = {}     # sid -> {config: [delta]}
        self.sessions = {}
        self.events = []     # (type, data) sent to procd's service object
        self.apply_sid = None
        self.snapshot = None  # (configs, deltas) of a pending apply with rollback
        self.timer = None
        self.sessions[DEFAULT_SID] = self.new_session(DEFAULT_SID, None)
        self.objects = {
            "session": {"login": self.session_login, "access": self.session_access, "get": self.session_get,
                        "set": self.session_set},
            "uci": {"get": self.uci_get, "set": self.uci_set, "delete": self.uci_delete,
                    "changes": self.uci_changes, "revert": lambda args: self.uci_revert_commit(args, False),
                    "commit": lambda args: self.uci_revert_commit(args, True),
                    "apply": self.uci_apply, "confirm": self.uci_confirm},
            # luci-base's rpcd script: no optional features on this router.
            "luci": {"getFeatures": lambda args: (OK, {})},
            # rpcd-mod-luci: the network devices, in the shape network.js reads.
            "luci-rpc": {"getNetworkDevices": lambda args: (OK, copy.deepcopy(devices if devices is not None
                                                                               else NETWORK_DEVICES))},
            # rpcd's file object: nothing under the paths LuCI lists.
            "file": {"list": lambda args: (NOT_FOUND, None)},
        }
        if status is not None:
            self.objects["orvik"] = {"status": self.orvik_status}

    def close(self):
        with self.lock:
            if self.timer is not None:
                self.timer.cancel()

    # ---- sessions (session.c)

    def new_session(self, sid, login):
        session = {"sid": sid, "acls": {}, "data": {}}
        for acl_file in self.acls:
            for group, spec in acl_file.items():
                for perm in ("read", "write"):
                    if not isinstance(spec.get(perm), dict) or not self.permitted(login, perm, group):
                        continue
                    for scope, entries in spec[perm].items():
                        if isinstance(entries, dict):
                            for obj, functions in entries.items():
                                for function in functions if isinstance(functions, list) else []:
                                    self.grant(session, scope, obj, function)
                        elif isinstance(entries, list):
                            for obj in entries:
                                self.grant(session, scope, obj, perm)
                        self.grant(session, "access-group", group, perm)
        return session

    @staticmethod
    def grant(session, scope, obj, function):
        session["acls"].setdefault(scope, {}).setdefault(obj, [])
        if function not in session["acls"][scope][obj]:
            session["acls"][scope][obj].append(function)

    def permitted(self, login, perm, group):
        """rpc_login_test_permission: the login's read/write lists; write implies read."""
        if login is None:
            return group == "unauthenticated"
        patterns = login.get(perm, [])
        if any(p.startswith("!") and fnmatch.fnmatchcase(group, p[1:].strip()) for p in patterns):
            return False
        if any(p and not p.startswith("!") and fnmatch.fnmatchcase(group, p) for p in patterns):
            return True
        return perm == "read" and self.permitted(login, "write", group)

    def allowed(self, sid, scope, obj, function):
        session = self.sessions.get(sid)
        if session is None:
            return False
        return any(fnmatch.fnmatchcase(obj, pattern) and any(fnmatch.fnmatchcase(function, f) for f in functions)
                   for pattern, functions in session["acls"].get(scope, {}).items())

    def login(self, username, password):
        login = self.logins.get(username)
        if login is None or login["password"] != password:
            return None
        sid = secrets.token_hex(16)
        with self.lock:
            self.sessions[sid] = self.new_session(sid, login)
            self.sessions[sid]["data"]["username"] = username
        return sid

    def dump_session(self, session):
        return {"ubus_rpc_session": session["sid"], "timeout": 300, "expires": 300, "acls": session["acls"],
                "data": session["data"]}

    def session_login(self, args):
        if not isinstance(args.get("username"), str) or not isinstance(args.get("password"), str):
            return INVALID_ARGUMENT, None
        sid = self.login(args["username"], args["password"])
        return (OK, self.dump_session(self.sessions[sid])) if sid else (PERMISSION_DENIED, None)

    def session_access(self, args):
        session = self.sessions.get(args.get("ubus_rpc_session"))
        if session is None:
            return NOT_FOUND, None
        if "object" in args and "function" in args:
            return OK, {"access": self.allowed(session["sid"], args.get("scope", "ubus"), args["object"],
                                               args["function"])}
        return OK, session["acls"]

    def session_get(self, args):
        session = self.sessions.get(args.get("ubus_rpc_session"))
        if session is None:
            return NOT_FOUND, None
        keys = args.get("keys")
        values = {k: v for k, v in session["data"].items() if keys is None or k in keys}
        return OK, {"values": values}

    def session_set(self, args):
        session = self.sessions.get(args.get("ubus_rpc_session"))
        if session is None:
            return NOT_FOUND, None
        if not isinstance(args.get("values"), dict):
            return INVALID_ARGUMENT, None
        session["data"].update(args["values"])
        return OK, None

    # ---- uci (uci.c)

    def staged(self, sid, config):
        return self.deltas.setdefault(sid, {}).setdefault(config, [])

    def view(self, sid, config):
        return with_deltas(self.committed[config], self.deltas.get(sid, {}).get(config, []))

    def uci_access(self, args, perm):
        """The config named, or a status: rpcd checks the arguments, then the ACL."""
        config = args.get("config")
        if not isinstance(config, str):
            return None, INVALID_ARGUMENT
        if not self.allowed(args.get("ubus_rpc_session"), "uci", config, perm):
            return None, PERMISSION_DENIED
        if config not in self.committed:
            return None, NOT_FOUND
        return config, OK

    @staticmethod
    def dump_section(section, index=None):
        out = {".anonymous": section["anonymous"], ".type": section["type"], ".name": section["name"]}
        if index is not None:
            out[".index"] = index
        out.update(section["options"])
        return out

    def uci_get(self, args):
        config, status = self.uci_access(args, "read")
        if config is None:
            return status, None
        sections = self.view(args["ubus_rpc_session"], config)
        if "section" not in args:
            return OK, {"values": {s["name"]: self.dump_section(s, i) for i, s in enumerate(sections)}}
        section = next((s for s in sections if s["name"] == args["section"]), None)
        if section is None:
            return NOT_FOUND, None
        if "option" not in args:
            return OK, {"values": self.dump_section(section)}
        if args["option"] not in section["options"]:
            return NOT_FOUND, None
        return OK, {"value": section["options"][args["option"]]}

    def uci_set(self, args):
        if not isinstance(args.get("values"), dict) or "section" not in args:
            return INVALID_ARGUMENT, None
        config, status = self.uci_access(args, "write")
        if config is None:
            return status, None
        sid = args["ubus_rpc_session"]
        if not valid_name(args["section"]):
            return INVALID_ARGUMENT, None
        section = next((s for s in self.view(sid, config) if s["name"] == args["section"]), None)
        error = OK
        for option, value in args["values"].items():
            if not valid_name(option):
                error = INVALID_ARGUMENT
            elif section is None:
                error = NOT_FOUND
            elif not isinstance(value, (str, int)):
                error = INVALID_ARGUMENT  # rpcd takes strings and numbers (lists aside)
            else:
                value = str(int(value)) if isinstance(value, bool) else str(value)
                # rpc_uci_merge_set: a value equal to the one held stages nothing.
                if section["options"].get(option) != value:
                    self.staged(sid, config).append(["set", section["name"], option, value])
        return error, None

    def uci_delete(self, args):
        if "section" not in args:
            return INVALID_ARGUMENT, None
        config, status = self.uci_access(args, "write")
        if config is None:
            return status, None
        sid = args["ubus_rpc_session"]
        section = next((s for s in self.view(sid, config) if s["name"] == args["section"]), None)
        if section is None:
            return NOT_FOUND, None
        options = args.get("options", [args["option"]] if "option" in args else None)
        if options is None:
            self.staged(sid, config).append(["remove", section["name"]])
            return OK, None
        removed = [o for o in options if isinstance(o, str) and o in section["options"]]
        for option in removed:
            self.staged(sid, config).append(["remove", section["name"], option])
        return (OK if removed else NOT_FOUND), None

    def uci_changes(self, args):
        sid = args.get("ubus_rpc_session")
        if "config" in args:
            config, status = self.uci_access(args, "read")
            if config is None:
                return status, None
            return OK, {"changes": list(self.deltas.get(sid, {}).get(config, []))}
        return OK, {"changes": {config: list(deltas) for config, deltas in self.deltas.get(sid, {}).items()
                                if deltas and self.allowed(sid, "uci", config, "read")}}

    def commit_config(self, sid, config):
        """rpc_uci_apply_config: the staged changes into the file, then config.change."""
        self.committed[config] = self.view(sid, config)
        self.deltas.get(sid, {}).pop(config, None)
        self.events.append(("config.change", {"package": config}))

    def uci_revert_commit(self, args, commit):
        """rpc_uci_revert_commit: a session's changes of one config dropped or committed."""
        if self.apply_sid:
            return PERMISSION_DENIED, None
        config, status = self.uci_access(args, "write")
        if config is None:
            return status, None
        if commit:
            self.commit_config(args["ubus_rpc_session"], config)
        else:
            self.deltas.get(args["ubus_rpc_session"], {}).pop(config, None)
        return OK, None

    def uci_apply(self, args):
        rollback = args.get("rollback") is True
        if self.apply_sid and rollback:
            return PERMISSION_DENIED, None
        sid = args.get("ubus_rpc_session")
        if not isinstance(sid, str):
            return INVALID_ARGUMENT, None
        if self.apply_sid:
            return OK, None
        # rpc_uci_apply_access: every changed config must be writable.
        changed = [config for config, deltas in self.deltas.get(sid, {}).items() if deltas]
        if not changed:
            return NO_DATA, None
        if any(not self.allowed(sid, "uci", config, "write") for config in changed):
            return PERMISSION_DENIED, None
        if rollback:
            self.apply_sid = sid
            self.snapshot = ({c: copy.deepcopy(self.committed[c]) for c in changed},
                             {c: list(self.deltas[sid][c]) for c in changed})
        for config in changed:
            self.commit_config(sid, config)
        if rollback:
            self.timer = threading.Timer(int(args.get("timeout", 30)), self.roll_back)
            self.timer.daemon = True
            self.timer.start()
        return OK, None

    def roll_back(self):
        """rpc_uci_do_rollback: the files as they were, the changes staged again."""
        with self.lock:
            if self.apply_sid is None:
                return
            configs, deltas = self.snapshot
            for config, sections in configs.items():
                self.committed[config] = sections
                self.events.append(("config.change", {"package": config}))
                if self.apply_sid in self.sessions:
                    self.staged(self.apply_sid, config)[:] = deltas[config]
            self.apply_sid = self.snapshot = self.timer = None

    def uci_confirm(self, args):
        sid = args.get("ubus_rpc_session")
        if not isinstance(sid, str):
            return INVALID_ARGUMENT, None
        if self.apply_sid is None:
            return NO_DATA, None
        if sid != self.apply_sid:
            return PERMISSION_DENIED, None
        self.timer.cancel()
        self.apply_sid = self.snapshot = self.timer = None
        return OK, None

    # ---- the orvik exec plugin

    def orvik_status(self, args):
        """The scenario's answers in turn, the last one again and again:
        {"data": DOC} answered as the plugin printed it, {"ubus": CODE}
        for a plugin rpcd got no object from (5: it printed nothing);
        {"drop": True} breaks the HTTP answer off (see Handler.ubus)."""
        n = self.status_calls
        self.status_calls += 1
        reply = self.status["replies"][min(n, len(self.status["replies"]) - 1)]
        if "ubus" in reply:
            return reply["ubus"], None
        data = copy.deepcopy(reply["data"])
        # A coordinator at work rewrites its document: a later time every answer.
        if self.status.get("live") and isinstance(data.get("written"), dict):
            data["written"]["uptime_ms"] += 5000 * n
        return OK, data

    def next_status_drops_connection(self):
        reply = self.status["replies"][min(self.status_calls, len(self.status["replies"]) - 1)]
        if reply.get("drop"):
            self.status_calls += 1
            return True
        return False

    # ---- ubus over JSON-RPC (uhttpd)

    def jsonrpc(self, request, calls):
        def reply(result=None, error=None):
            out = {"jsonrpc": "2.0", "id": request.get("id") if isinstance(request, dict) else None}
            if error is not None:
                out["error"] = {"code": error[0], "message": error[1]}
            else:
                out["result"] = result
            return out

        if (not isinstance(request, dict) or request.get("jsonrpc") != "2.0" or
                not isinstance(request.get("method"), str) or request.get("id") is None):
            return reply(error=(-32600, "Invalid request"))
        if request["method"] == "list":
            return reply(sorted(self.objects))
        if request["method"] != "call":
            return reply(error=(-32601, "Method not found"))
        params = request.get("params")
        if not isinstance(params, list) or len(params) < 3:
            return reply(error=(-32600, "Invalid parameters"))
        sid, obj, method = params[:3]
        args = params[3] if len(params) > 3 else {}
        if not isinstance(args, dict) or "ubus_rpc_session" in args:
            return reply(error=(-32602, "Invalid parameters"))
        with self.lock:
            record = {"sid": sid, "object": obj, "method": method, "args": copy.deepcopy(args)}
            calls.append(record)
            if not self.allowed(sid, "ubus", obj, method):
                record["error"] = -32002
                return reply(error=(-32002, "Access denied"))
            if obj not in self.objects:
                record["error"] = -32000
                return reply(error=(-32000, "Object not found"))
            handler = self.objects[obj].get(method)
            status, data = handler(dict(args, ubus_rpc_session=sid)) if handler else (METHOD_NOT_FOUND, None)
            record["status"] = status
            return reply([status, data] if data is not None else [status])


# ---------------------------------------------------------------- LuCI

def build_menu(uci_view):
    """build_pagetree: LuCI's menu and the app's, with their uci depends."""
    files = [os.path.join(LUCI_BASE, "root", "usr", "share", "luci", "menu.d", "luci-base.json")]
    menu_dir = os.path.join(APP, "root", "usr", "share", "luci", "menu.d")
    files += [os.path.join(menu_dir, name) for name in sorted(os.listdir(menu_dir))]
    tree = {"action": {"type": "firstchild"}}
    schema = {"action": dict, "auth": dict, "cors": bool, "depends": dict, "order": int, "title": str,
              "wildcard": bool, "firstchild_ineligible": bool}
    for path in files:
        for route, spec in read_json(path).items():
            node = tree
            for segment in route.split("/"):
                if segment.startswith("*"):
                    node["wildcard"] = True
                    break
                node = node.setdefault("children", {}).setdefault(segment, {"satisfied": True})
            if node is tree:
                continue
            node.update({k: v for k, v in spec.items() if isinstance(v, schema.get(k, ()))})
            uci = spec.get("depends", {}).get("uci")
            # check_uci_depends, for the form {"config": true} the menus here use.
            node["satisfied"] = all(uci_view(config) for config in uci) if isinstance(uci, dict) else True
    return tree


def acl_permission(groups, session_groups):
    """check_acl_depends: None (no access), False (read only) or True."""
    if not groups:
        return True
    writable = False
    for group in groups:
        perms = session_groups.get(group, [])
        if "read" not in perms and "write" not in perms:
            return None
        writable = writable or "write" in perms
    return writable


def apply_acls(node, session_groups):
    for child in node.get("children", {}).values():
        apply_acls(child, session_groups)
    groups = node.get("depends", {}).get("acl")
    if groups:
        permission = acl_permission(groups, session_groups)
        if permission is None:
            node["satisfied"] = False
        elif permission is False:
            node["readonly"] = True


PAGE = """<!DOCTYPE html>
<html lang="en" {darkmode}>
	<head>
		<script src="/test/screen.js"></script>
		<meta charset="utf-8">
		<title>OpenWrt | {title}</title>
{mediaquery}		<meta name="viewport" content="width=device-width, initial-scale=1">
		<meta name="darkreader-lock">
		<link rel="stylesheet" href="{media}/cascade.css">
		<link rel="stylesheet" media="only screen and (max-device-width: 854px)" href="{media}/mobile.css" />
		<link rel="icon" href="{media}/logo_48.png" sizes="48x48">
		<link rel="icon" href="{media}/logo.svg" sizes="any">
		<script src="/cgi-bin/luci/admin/translations/en"></script>
		<script src="/luci-static/resources/cbi.js"></script>
{marks}	</head>

	<body class="lang_en {title}" data-page="{page}">
		<header>
			<a class="brand" href="/">OpenWrt</a>
			<ul class="nav" id="topmenu" style="display:none"></ul>
			<div id="indicators" class="pull-right"></div>
		</header>

		<div id="maincontent" class="container">
			<noscript>
				<div class="alert-message warning">
					<h4>JavaScript required!</h4>
					<p>You must enable JavaScript in your browser or LuCI will not work properly.</p>
				</div>
			</noscript>

			<div id="tabmenu" style="display:none"></div>
<script src="/luci-static/resources/luci.js?v=git-26.063.00000-daca0e8-1"></script>
<script>
	L = new LuCI({env});
</script>

<div id="view">
	<div class="spinning">Loading view…</div>
	<script>
		L.require('ui').then(function(ui) {{
			ui.instantiateView('{view}');
		}});
	</script>
</div>
{rollback}
		</div>
		<footer>
			<span>Powered by LuCI (daca0e8) / OpenWrt</span>
			<ul class="breadcrumb pull-right" id="modemenu" style="display:none"></ul>
		</footer>
		<script>L.require('menu-bootstrap')</script>
{driver}
	</body>
</html>
"""

# The app's login form as the browser would submit it: the test's way in.
LOGIN = """<!DOCTYPE html>
<html><body><form method="post" action="{target}">
<input name="luci_username" value="{username}"><input name="luci_password" value="{password}">
</form><script>document.forms[0].submit();</script></body></html>
"""


def script_json(value):
    """JSON safe inside a <script> element."""
    return json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


class Router(http.server.ThreadingHTTPServer):
    """One router. `scenario`:
    status    None (no orvik plugin) or {"replies": [...], "live": bool}
    uci       {config: UCI file text}; default: the package's /etc/config/orvik and LuCI's own
              /etc/config/luci (its main section names the theme, mediaurlbase, and the poll interval)
    user      the login: {"username", "password", "read": [groups], "write": [groups]}; default root, all
    devices   the network devices getNetworkDevices lists; default NETWORK_DEVICES
    mark_translations  load marks.js after LuCI's cbi.js: every translated text marked
    app_acl   the app's acl.d file as this router has it; default the app's own
    driver    what the test's driver script does on the view's page (driver.js), or None
    frames_page  the page of frames at /test/frames (a router that only serves it)
    """

    daemon_threads = True

    def __init__(self, scenario):
        super().__init__(("127.0.0.1", 0), Handler)
        self.scenario = scenario
        configs = {}
        for name, path in (("luci", LUCI_CONFIG), ("orvik", PACKAGE_CONFIG)):
            with open(path) as f:
                configs[name] = f.read()
        configs.update(scenario.get("uci", {}))
        user = scenario.get("user", {"username": "root", "password": "orvik", "read": ["*"], "write": ["*"]})
        self.user = user
        self.rpcd = Rpcd(configs, {user["username"]: user}, acl_files(scenario.get("app_acl")),
                         scenario.get("status"), scenario.get("devices"))
        self.requests = []   # (method, path, HTTP status)
        self.calls = []      # ubus calls as they reached /ubus/
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def login_path(self, page):
        return "/test/login?" + urllib.parse.urlencode({"to": "/cgi-bin/luci/" + page})

    def stop(self):
        self.shutdown()
        self.server_close()
        self.rpcd.close()

    def committed(self, config):
        """The configuration as the router's file holds it: {section: {option: value}}."""
        with self.rpcd.lock:
            return {s["name"]: dict(s["options"]) for s in self.rpcd.committed[config]}

    def ubus_calls(self, obj=None, method=None):
        return [c for c in self.calls if (obj is None or c["object"] == obj) and (method is None or c["method"] == method)]


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "uhttpd"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    @property
    def router(self):
        return self.server

    def send(self, status, body=b"", content_type="text/plain", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.router.requests.append((self.command, self.path, status))
        self.send_response(status)
        if body or status != 204:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def form(self):
        url = urllib.parse.urlsplit(self.path)
        values = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            values.update(urllib.parse.parse_qsl(self.body.decode("utf-8")))
        return url.path, values

    def session(self):
        """is_authenticated with cookie:sysauth_http: a session holding a token."""
        cookies = http.cookies.SimpleCookie(self.headers.get("Cookie", ""))
        sid = cookies["sysauth_http"].value if "sysauth_http" in cookies else None
        session = self.router.rpcd.sessions.get(sid)
        return session if session is not None and "token" in session["data"] else None

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        path, values = self.form()
        if path in ("/ubus", "/ubus/"):
            return self.ubus()
        if path == "/test/login":
            user = self.router.user
            return self.send(200, LOGIN.format(target=values.get("to", "/cgi-bin/luci/"), username=user["username"],
                                               password=user["password"]), "text/html")
        if path == "/test/frames":
            return self.send(200, self.router.scenario["frames_page"], "text/html")
        if path == "/test/answered":
            return self.send(200, json.dumps({"status": self.router.rpcd.status_calls}), "application/json")
        if path in TEST_SCRIPTS:
            with open(TEST_SCRIPTS[path], "rb") as f:
                return self.send(200, f.read(), "application/javascript")
        if path.startswith("/cgi-bin/luci"):
            return self.dispatch([urllib.parse.unquote(p) for p in path[len("/cgi-bin/luci"):].split("/") if p],
                                 values)
        if path == "/cgi-bin/cgi-exec":
            return self.send(403, "Access to command denied by ACL")
        for prefix, directory in STATIC:
            if path.startswith(prefix):
                file = os.path.normpath(os.path.join(directory, path[len(prefix):]))
                if file.startswith(directory + os.sep) and os.path.isfile(file):
                    with open(file, "rb") as f:
                        return self.send(200, f.read(), TYPES.get(os.path.splitext(file)[1], "text/plain"))
        return self.send(404, "Not Found")

    def ubus(self):
        scenario_status = self.router.rpcd.status
        try:
            request = json.loads(self.body)
        except ValueError:
            return self.send(200, json.dumps({"jsonrpc": "2.0", "id": None,
                                              "error": {"code": -32700, "message": "Parse error"}}),
                             "application/json")
        batch = request if isinstance(request, list) else [request]
        asks_status = any(isinstance(r, dict) and isinstance(r.get("params"), list) and r["params"][1:3] ==
                          ["orvik", "status"] for r in batch)
        if asks_status and scenario_status is not None:
            with self.router.rpcd.lock:
                drop = self.router.rpcd.next_status_drops_connection()
            if drop:
                # The connection breaks in the middle of the answer (uhttpd restarting, a lost link).
                self.router.requests.append((self.command, self.path, None))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "4096")
                self.end_headers()
                self.wfile.write(b'{"jsonrpc":"2.0",')
                self.close_connection = True
                return
        replies = [self.router.rpcd.jsonrpc(r, self.router.calls) for r in batch]
        self.send(200, json.dumps(replies if isinstance(request, list) else replies[0]), "application/json")

    # ---- dispatcher.uc

    def dispatch(self, path, values):
        rpcd = self.router.rpcd
        if path[:2] == ["admin", "translations"]:
            return self.send(200, "window.TR={};", "application/javascript; charset=UTF-8")
        if path[:2] == ["admin", "ubus"]:
            return self.send(404, "Not Found")  # the router has uhttpd's /ubus/
        with rpcd.lock:
            tree = build_menu(lambda config: bool(rpcd.committed.get(config)))
        session = self.session()
        if path == ["admin", "menu"]:
            apply_acls(tree, session["acls"].get("access-group", {}) if session else {})
            return self.send(200, json.dumps(tree), "application/json; charset=UTF-8")
        node, acls, auth = tree, [], None
        for segment in path:
            node = node.get("children", {}).get(segment)
            if node is None or not node.get("satisfied"):
                return self.send(404, "Not Found")
            acls += node.get("depends", {}).get("acl", [])
            auth = node.get("auth", auth)
        action = node.get("action", {})
        if auth and auth.get("methods") and session is None:
            if auth.get("login") and "luci_username" in values:
                sid = rpcd.login(values["luci_username"], values.get("luci_password", ""))
                if sid is not None:
                    rpcd.sessions[sid]["data"]["token"] = secrets.token_hex(16)
                    return self.send(302, "", headers=[
                        ("Set-Cookie", "sysauth_http=%s; path=/cgi-bin/luci; SameSite=strict; HttpOnly" % sid),
                        ("Location", "/cgi-bin/luci/" + "/".join(path))])
            return self.send(403, "", headers=[("X-LuCI-Login-Required", "yes")])
        permission = acl_permission(acls, session["acls"].get("access-group", {}) if session else {})
        if permission is None:
            return self.send(403, "Forbidden")
        if action.get("post") is True:
            if self.command != "POST":
                return self.send(405, "Method Not Allowed", headers=[("Allow", "POST")])
            if values.get("token") != session["data"]["token"]:
                return self.send(403, "Forbidden")
        if action.get("type") == "view":
            node = dict(node, readonly=not permission)
            return self.view_page(path, node, action["path"], session)
        handler = {"action_apply_rollback": self.apply_rollback, "action_apply_unchecked": self.apply_unchecked,
                   "action_confirm": self.confirm, "action_revert": self.revert}.get(action.get("function"))
        if handler is None:
            return self.send(404, "Not Found")
        with rpcd.lock:
            return handler(session, values)

    def view_page(self, path, node, view, session):
        luci = self.router.committed("luci")
        apply = luci.get("apply", {})
        main = luci.get("main", {})
        # runtime.uc: the theme is the base name of luci.main.mediaurlbase;
        # header.ut: the poll interval is luci.main.pollinterval, else 5.
        media = main.get("mediaurlbase", "/luci-static/bootstrap")
        theme = os.path.basename(media)
        try:
            pollinterval = int(main.get("pollinterval", "")) or 5
        except ValueError:
            pollinterval = 5
        env = {
            "media": media, "resource": "/luci-static/resources", "scriptname": "/cgi-bin/luci",
            "pathinfo": "/" + "/".join(path), "documentroot": "/www", "requestpath": path, "dispatchpath": path,
            "pollinterval": pollinterval, "ubuspath": "/ubus/", "sessionid": session["sid"],
            "token": session["data"]["token"],
            "nodespec": {k: v for k, v in node.items() if k != "children"},
            "apply_rollback": max(float(apply.get("rollback", 90)), 90), "apply_holdoff": max(float(apply.get("holdoff", 4)), 1),
            "apply_timeout": max(float(apply.get("timeout", 5)), 1), "apply_display": max(float(apply.get("display", 1.5)), 1),
            "rollback_token": None,
        }
        rollback = ""
        pending = self.router.rpcd.sessions[DEFAULT_SID]["data"].get("rollback")
        if isinstance(pending, dict) and pending.get("timeout", 0) > time.time():
            # footer.ut: a rollback is pending, this page confirms it.
            rollback = ("<script>document.addEventListener(\"luci-loaded\", function() { "
                        "L.ui.changes.confirm(true, Date.now() + %d, %s); });</script>"
                        % ((pending["timeout"] - int(time.time())) * 1000, json.dumps(pending["token"])))
        driver = self.router.scenario.get("driver")
        driver_tags = ""
        if driver is not None:
            driver_tags = ('<script type="application/json" id="orvik-test-scenario">%s</script>\n'
                           '<script src="/test/driver.js"></script>' % script_json(driver))
        dark = DARK_PREFERENCE.get(theme)
        marks = '<script src="/test/marks.js"></script>\n' if self.router.scenario.get("mark_translations") else ""
        self.send(200, PAGE.format(title=node.get("title", ""), page="-".join(path), view=view,
                                   env=json.dumps(env).replace("/", "\\/"), rollback=rollback,
                                   driver=driver_tags, media=media, marks=marks,
                                   darkmode='data-darkmode="%s"' % dark if dark else "",
                                   mediaquery="" if dark else MEDIA_QUERY), "text/html; charset=UTF-8")

    # ---- controller/admin/uci.uc

    UBUS_HTTP = {OK: (200, "OK"), NOT_FOUND: (404, "Not found"), NO_DATA: (204, "No data"),
                 PERMISSION_DENIED: (403, "Permission denied"), INVALID_ARGUMENT: (400, "Invalid argument")}

    def ubus_state(self, status):
        code, message = self.UBUS_HTTP.get(status, (500, "Unknown error"))
        self.send(code, "" if code == 204 else message)

    def apply_rollback(self, session, values):
        rpcd = self.router.rpcd
        status, _ = rpcd.uci_apply({"ubus_rpc_session": session["sid"], "timeout": 90, "rollback": True})
        self.router.calls.append({"sid": session["sid"], "object": "uci", "method": "apply", "status": status,
                                  "args": {"timeout": 90, "rollback": True}, "from": "admin/uci/apply_rollback"})
        if status != OK:
            return self.ubus_state(status)
        token = secrets.token_hex(16)
        rpcd.sessions[DEFAULT_SID]["data"]["rollback"] = {"token": token, "session": session["sid"],
                                                          "timeout": int(time.time()) + 90}
        self.send(200, json.dumps({"token": token}), "application/json; charset=UTF-8")

    def apply_unchecked(self, session, values):
        rpcd = self.router.rpcd
        for config in list(rpcd.deltas.get(session["sid"], {})):
            rpcd.commit_config(session["sid"], config)
        status, _ = rpcd.uci_apply({"ubus_rpc_session": session["sid"], "rollback": False})
        self.ubus_state(status)

    def confirm(self, session, values):
        rpcd = self.router.rpcd
        data = rpcd.sessions[DEFAULT_SID]["data"].get("rollback")
        if (not isinstance(data, dict) or not isinstance(data.get("token"), str) or
                data.get("timeout", 0) < time.time()):
            return self.ubus_state(NO_DATA)
        if values.get("token") != data["token"]:
            return self.ubus_state(PERMISSION_DENIED)
        status, _ = rpcd.uci_confirm({"ubus_rpc_session": data["session"]})
        self.router.calls.append({"sid": data["session"], "object": "uci", "method": "confirm", "status": status,
                                  "args": {}, "from": "admin/uci/confirm"})
        if status != OK:
            return self.ubus_state(status)
        rpcd.sessions[DEFAULT_SID]["data"]["rollback"] = {}
        self.ubus_state(OK)

    def revert(self, session, values):
        rpcd = self.router.rpcd
        for config in list(rpcd.deltas.get(session["sid"], {})):
            status, _ = rpcd.uci_revert_commit({"ubus_rpc_session": session["sid"], "config": config}, False)
            if status != OK:
                return self.ubus_state(status)
        self.ubus_state(OK)

# header.ut of the bootstrap theme: with the theme "bootstrap" the browser's
# preference picks the mode; "bootstrap-dark" and "bootstrap-light" fix it.
MEDIA_QUERY = """			<script>
				var mediaQuery = window.matchMedia('(prefers-color-scheme: dark)'),
				    rootElement = document.querySelector(':root'),
				    setDarkMode = function(match) { rootElement.setAttribute('data-darkmode', match.matches) };

				mediaQuery.addEventListener('change', setDarkMode);
				setDarkMode(mediaQuery);
			</script>
"""
DARK_PREFERENCE = {"bootstrap": None, "bootstrap-dark": "true", "bootstrap-light": "false"}
