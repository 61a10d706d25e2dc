"""rpcd of a test router, as LuCI's views reach it through uhttpd's ubus
JSON-RPC endpoint: `session` (login with ACL grants computed from the acl.d
files as rpcd does, `access`, `get`/`set`), `uci` (`get`, `set`, `delete`,
`changes`, `revert`, `commit`, `apply` with rollback, `confirm`: staged per
session, with rpcd's status codes and reply shapes), the `orvik` exec
plugin, whose answers the scenario gives, and the few objects LuCI's base
views call (`luci`, `luci-rpc`, `file`). The endpoint checks every call
against the session's ACL first (-32002 "Access denied"), then looks the
object up (-32000 "Object not found"), and answers `[status]` or
`[status, data]`.

The behaviour is that of rpcd 9389775 (uci.c, session.c, plugin.c,
exec.c); router.py serves it to the browser beside LuCI's dispatcher.
"""

import copy
import fnmatch
import json
import os
import secrets
import shlex
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
LUCI_BASE = os.path.join(SOURCE, "third_party", "luci", "modules", "luci-base")
APP = os.path.join(SOURCE, "openwrt", "luci-app-orvik")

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
