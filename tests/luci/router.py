"""A router's web side for LuCI's views in a test browser.

One `Router` is one router: an HTTP server on this namespace's loopback that
answers a browser as an OpenWrt router does for LuCI:

- uhttpd: the static files (LuCI's client framework from third_party/luci,
  the app's htdocs over it) and the ubus JSON-RPC endpoint `/ubus/`, which
  checks every call against the session's ACL first (-32002 "Access denied"),
  then looks the object up (-32000 "Object not found"), and answers
  `[status]` or `[status, data]`;
- rpcd (rpcd.py): sessions, the `uci` object staging per session, and the
  `orvik` exec plugin, whose answers the scenario gives;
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

import http.cookies
import http.server
import json
import os
import secrets
import threading
import time
import urllib.parse

from rpcd import (DEFAULT_SID, INVALID_ARGUMENT, NETWORK_DEVICES, NO_DATA, NOT_FOUND, OK, PERMISSION_DENIED, Rpcd,
                  acl_files, read_json)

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
