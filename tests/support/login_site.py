"""A fixture site that needs a login: the account page checks a session cookie on the server.

The sign-in form (tests/fixtures/sites/login/index.html) posts to /login/session, which sets the
session cookie and redirects to /login/account; the form's script also stores a client-side token
that /login/storage.html reads. Every request to the account page is recorded with the cookies the
server received.
"""

from __future__ import annotations

import html
import json
from dataclasses import dataclass, field
from typing import Any

from support.servers import Request, ResponseTuple, SiteServer

ACCOUNT = "/login/account"
SESSION = "/login/session"
SIGN_IN = "/login/"
STORAGE = "/login/storage.html"


@dataclass
class LoginSite:
    server: SiteServer
    user: str = "ada"
    password: str = "lovelace"
    session_id: str = "s-ada-7f3c"
    # The cookies that each request for the account page carried, in order.
    account_requests: list[dict[str, str]] = field(default_factory=list)

    def install(self) -> LoginSite:
        self.server.route(ACCOUNT, self._account)
        self.server.route(SESSION, self._session)
        return self

    def url(self, path: str = SIGN_IN) -> str:
        return self.server.url(path)

    def _session(self, request: Request) -> ResponseTuple:
        form = request.form()
        if (
            request.method == "POST"
            and form.get("user") == [self.user]
            and form.get("password") == [self.password]
        ):
            return 302, [("Location", ACCOUNT), ("Set-Cookie", f"session={self.session_id}; Path=/")], ""
        return 401, {}, "wrong user or password"

    def _account(self, request: Request) -> ResponseTuple:
        self.account_requests.append(dict(request.cookies))
        signed_in = request.cookies.get("session") == self.session_id
        state = f"signed in as {self.user}" if signed_in else "login required"
        body = (
            '<!doctype html><html><head><meta charset="utf-8"><title>Account</title></head><body>'
            f'<p id="state">{html.escape(state)}</p><p id="page-cookie"></p>'
            '<script>document.getElementById("page-cookie").textContent = document.cookie;</script>'
            "</body></html>"
        )
        return 200, {}, body


def page_text(adapter: Any, element_id: str) -> str:
    """The text of one element of the page that the adapter shows."""
    return adapter.eval_js(f"document.getElementById({json.dumps(element_id)}).textContent")


def sign_in(adapter: Any, site: LoginSite) -> None:
    """Logs in through the site's form, as a person would."""
    adapter.goto(site.url())
    adapter.input("#user", site.user)
    adapter.input("#password", site.password)
    adapter.click("#submit")
    adapter.wait_for_selector("#page-cookie", 8000)
