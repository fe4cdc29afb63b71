// The user archive: the one user's login state (cookies and web storage) per site domain, kept in one
// JSON file and replaced whole on every save.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr const char* kDefaultPath = "./user_archive.json";
const char* const kStorageKinds[] = {"localStorage", "sessionStorage"};

py::str now_text() {
  return globals.get("datetime").attr("datetime").attr("now")().attr("isoformat")();
}

py::dict new_document() {
  py::dict doc;
  doc["created_at"] = now_text();
  doc["updated_at"] = now_text();
  doc["domains"] = py::dict();
  return doc;
}

py::object domains_of(py::object self) {
  return self.attr("data").attr("get")("domains", py::dict());
}

// The domain's record (an empty map when it is missing).
py::object record_of(py::object self, py::handle domain) {
  return domains_of(std::move(self)).attr("get")(domain, py::dict());
}

// A stored member that must be a map, or null.
py::object map_member(py::object self, py::object domain, const char* key) {
  py::object value = record_of(std::move(self), domain).attr("get")(key, py::dict());
  if (!value.is_none() && !PyDict_Check(value.ptr()))
    tw::raise_error(PyExc_TypeError, std::string("stored ") + key + " of " + tw::shown(domain) + " is not a map but " +
                                         tw::type_name(value));
  return value;
}

std::string count(py::handle value) {
  return std::to_string(PyDict_Check(value.ptr()) ? py::len(value) : 0);
}

// A damaged archive stays on disk beside the new one rather than being overwritten by the next save.
void set_damaged_file_aside(py::object self) {
  if (!tw::truth(self.attr("_damaged"))) return;
  py::object os = globals.get("os");
  py::object source = os.attr("fspath")(self.attr("path"));
  if (tw::truth(os.attr("path").attr("lexists")(source))) {
    py::object stamp = globals.get("datetime").attr("datetime").attr("now")().attr("strftime")("%Y%m%dT%H%M%S");
    // Joined as Python text: the path may hold surrogate escapes that have no UTF-8 form.
    py::object base = source.attr("__add__")(".damaged-").attr("__add__")(stamp);
    py::object target = base;
    for (int n = 1; tw::truth(os.attr("path").attr("lexists")(target)); ++n)
      target = base.attr("__add__")("-" + std::to_string(n));
    os.attr("rename")(source, target);
    globals.log("warning", "[SingleUserArchive] 损坏档案已另存: " + tw::shown(target));
  }
  self.attr("_damaged") = false;
}

// ---- SingleUserArchive ----

void init(py::object self, py::object archive_path) {
  tw::require_text(archive_path, "archive_path");
  self.attr("path") = globals.get("pathlib").attr("Path")(archive_path);
  self.attr("_damaged") = false;
  if (tw::truth(globals.get("os").attr("path").attr("lexists")(self.attr("path")))) {
    self.attr("_load")();
  } else {
    self.attr("data") = new_document();
    self.attr("_save")();
  }
  globals.log("info", "[SingleUserArchive] 使用档案: " +
                          tw::shown(globals.get("os").attr("path").attr("abspath")(self.attr("path"))));
}

py::str domain_from_url(py::object url) {
  py::str text = tw::require_text(url, "url");
  py::object parts;
  if (!tw::try_ordinary([&] { parts = globals.get("urlsplit")(text); })) return text;
  // The host alone: no user information, no port; a bracketed IPv6 host is kept whole.
  // Worked on as Python text: an address may hold code points UTF-8 cannot carry.
  py::str netloc = py::tuple(parts.attr("netloc").attr("rpartition")("@"))[2];
  if (tw::truth(netloc.attr("startswith")("["))) {
    py::tuple bracket = netloc.attr("partition")("]");
    if (tw::truth(bracket[1])) netloc = py::str(bracket[0].attr("__add__")(bracket[1]));
  } else {
    netloc = py::str(py::tuple(netloc.attr("partition")(":"))[0]);
  }
  return netloc.attr("lower")();
}

bool has_domain(py::object self, py::object domain) {
  tw::require_text(domain, "domain");
  return domains_of(std::move(self)).contains(domain);
}

py::object get_cookies(py::object self, py::object domain) {
  tw::require_text(domain, "domain");
  return map_member(std::move(self), domain, "cookies");
}

py::object get_cookies_raw(py::object self, py::object domain) {
  tw::require_text(domain, "domain");
  return record_of(std::move(self), domain).attr("get")("cookies_raw", py::list());
}

py::object get_storage(py::object self, py::object domain) {
  tw::require_text(domain, "domain");
  return map_member(std::move(self), domain, "storage");
}

// True when `host` is `domain` or one of its subdomains (both lower-case text).
bool within_domain(const py::str& host, const py::str& domain) {
  if (host.equal(domain)) return true;
  return PyUnicode_GET_LENGTH(domain.ptr()) > 0 &&
         tw::truth(host.attr("endswith")(py::str(".").attr("__add__")(domain)));
}

// Injected state lands on the page the browser shows; it must be the archived site or one of its subdomains.
bool page_belongs_to(py::object browser, const py::object& domain) {
  py::str host("");
  tw::try_ordinary([&] {
    py::object answer = browser.attr("eval_js")("location.hostname");
    if (PyUnicode_Check(answer.ptr())) host = answer.attr("lower")();
  });
  const bool same = PyUnicode_GET_LENGTH(host.ptr()) > 0 && within_domain(host, domain.attr("lower")());
  if (!same)
    globals.log("warning", "[SingleUserArchive] 当前页面不属于该域，跳过注入: domain=" + tw::shown(domain) +
                               ", host=" + tw::shown(host));
  return same;
}

bool inject_into(py::object self, py::object browser, py::object domain) {
  if (!has_domain(self, domain)) return false;
  py::object cookies = get_cookies(self, domain);
  py::object storage = get_storage(self, domain);
  const std::string key = tw::shown(domain);
  if ((tw::truth(cookies) || tw::truth(storage)) && !page_belongs_to(browser, domain)) return true;
  if (tw::truth(cookies)) {
    py::object error;
    if (!tw::try_ordinary(
            [&] {
              browser.attr("set_cookies")(cookies);
              globals.log("info", "[SingleUserArchive] 注入 cookies: domain=" + key +
                                      ", count=" + std::to_string(py::len(cookies)));
            },
            &error))
      globals.log("warning", "[SingleUserArchive] 注入 cookies 失败: " + tw::error_text(error));
  }
  if (tw::truth(storage)) self.attr("_inject_storage")(browser, storage);
  return true;
}

void inject_storage(py::object self, py::object browser, py::object storage) {
  tw::require_dict(storage, "storage");
  py::object error;
  const bool ok = tw::try_ordinary(
      [&] {
        std::size_t counts[2] = {0, 0};
        py::dict maps[2];
        for (int i = 0; i < 2; ++i) {
          py::object entries = storage.attr("get")(kStorageKinds[i], py::dict());
          if (!PyDict_Check(entries.ptr()))
            tw::raise_error(PyExc_TypeError,
                            std::string(kStorageKinds[i]) + " is not a map but " + tw::type_name(entries));
          maps[i] = py::reinterpret_borrow<py::dict>(entries);
        }
        for (int i = 0; i < 2; ++i) {
          for (auto item : maps[i]) {
            browser.attr("eval_js")(std::string(kStorageKinds[i]) + ".setItem(" + tw::json_literal(item.first) + ", " +
                                    tw::json_literal(item.second) + ")");
            ++counts[i];
          }
        }
        globals.log("info", "[SingleUserArchive] 注入 storage: local=" + std::to_string(counts[0]) +
                                ", session=" + std::to_string(counts[1]));
      },
      &error);
  if (!ok) globals.log("warning", "[SingleUserArchive] 注入 storage 失败(忽略): " + tw::error_text(error));
}

// The cookie map keeps the cookies that the archived host receives: its own, its parent domains', and
// those that name no domain.
bool cookie_reaches(py::handle record, const py::object& key) {
  py::object domain = record.attr("get")("domain");
  if (!tw::truth(domain)) return true;
  py::str d = py::str(domain).attr("lower")();
  if (tw::truth(d.attr("startswith")("."))) d = tw::substring(d, 1, PyUnicode_GET_LENGTH(d.ptr()));
  return PyUnicode_GET_LENGTH(d.ptr()) > 0 && within_domain(py::str(key).attr("lower")(), d);
}

bool capture_from(py::object self, py::object browser, py::object domain, py::object login_url) {
  tw::require_text(domain, "domain");
  if (!login_url.is_none()) tw::require_text(login_url, "login_url");
  py::object error;
  const bool ok = tw::try_ordinary(
      [&] {
        // A key the archive file cannot hold fails here, before the record is put into `data`.
        tw::utf8(domain);
        py::object listed = browser.attr("get_cookies_sync")();
        py::list cookies_list =
            PyList_Check(listed.ptr()) ? py::reinterpret_borrow<py::list>(listed) : py::list(listed);
        py::dict cookies;
        for (auto record : cookies_list) {
          py::object name = record.attr("get")("name");
          if (!tw::truth(name) || !cookie_reaches(record, domain)) continue;
          cookies[name] = record.attr("get")("value");
        }
        py::object local = self.attr("_extract_storage")(browser, kStorageKinds[0]);
        py::object session = self.attr("_extract_storage")(browser, kStorageKinds[1]);
        py::dict storage;
        storage[kStorageKinds[0]] = local;
        storage[kStorageKinds[1]] = session;
        py::dict record;
        record["cookies"] = cookies;
        record["cookies_raw"] = cookies_list;
        record["storage"] = storage;
        record["login_timestamp"] = now_text();
        record["login_url"] = login_url;
        self.attr("data").attr("setdefault")("domains", py::dict())[domain] = record;
        self.attr("_save")();
        globals.log("info", "[SingleUserArchive] 捕获会话: domain=" + tw::shown(domain) + ", cookies=" +
                                std::to_string(py::len(cookies)) + ", raw=" + std::to_string(py::len(cookies_list)) +
                                ", local=" + count(local) + ", session=" + count(session));
      },
      &error);
  if (!ok) globals.log("error", "[SingleUserArchive] 捕获会话失败: " + tw::error_text(error));
  return ok;
}

void clear_domain(py::object self, py::object domain) {
  tw::require_text(domain, "domain");
  py::object domains = domains_of(self);
  if (!domains.contains(domain)) return;
  domains.attr("__delitem__")(domain);
  self.attr("_save")();
  globals.log("info", "[SingleUserArchive] 已清除域会话: " + tw::shown(domain));
}

void load(py::object self) {
  py::object data;
  const bool ok = tw::try_ordinary([&] {
    py::object text = self.attr("path").attr("read_text")(py::arg("encoding") = "utf-8");
    data = py::module_::import("json").attr("loads")(text);
    // A document the lookups cannot read counts as damaged too: the top level must be an object, its
    // "domains" (when present) a map, and every entry of that a map.
    if (!PyDict_Check(data.ptr())) tw::raise_error(PyExc_ValueError, "archive is not a JSON object");
    PyObject* domains = PyDict_GetItemString(data.ptr(), "domains");
    if (!domains) return;
    if (!PyDict_Check(domains)) tw::raise_error(PyExc_ValueError, "archive domains are not a JSON object");
    for (auto entry : py::reinterpret_borrow<py::dict>(domains))
      if (!PyDict_Check(entry.second.ptr()))
        tw::raise_error(PyExc_ValueError, "archive domain entry is not a JSON object");
  });
  if (ok) {
    self.attr("data") = data;
    return;
  }
  self.attr("data") = new_document();
  self.attr("_damaged") = true;
  globals.log("warning", "[SingleUserArchive] 档案损坏，已重置");
}

void save(py::object self) {
  self.attr("data")[py::str("updated_at")] = now_text();
  const std::string text = tw::json_text(self.attr("data"), 2);
  set_damaged_file_aside(self);
  tw::ReplaceOptions options;
  options.secret = true;  // login cookies and storage: owner only
  tw::replace_file_text(self.attr("path"), text, options);
}

py::object extract_storage(py::object self, py::object browser, py::object kind) {
  const std::string name = tw::utf8(tw::require_text(kind, "kind"));
  py::object result;
  if (!tw::try_ordinary([&] {
        result = browser.attr("eval_js")("JSON.stringify(Object.fromEntries(Object.entries(" + name + ")))");
      }))
    return py::dict();
  if (PyUnicode_Check(result.ptr())) {
    py::object parsed;
    if (!tw::try_ordinary([&] { parsed = py::module_::import("json").attr("loads")(result); })) return py::dict();
    if (parsed.is_none() || PyDict_Check(parsed.ptr())) return parsed;
    return py::dict();
  }
  if (PyDict_Check(result.ptr()) && py::len(result) > 0) return result;
  return py::dict();
}

}  // namespace

PYBIND11_MODULE(tobrel, m) {
  m.doc() = "The per-domain archive of the user's login state.";
  globals.bind(m);
  m.attr("os") = py::module_::import("os");
  m.attr("pathlib") = py::module_::import("pathlib");
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("urlsplit") = py::module_::import("urllib.parse").attr("urlsplit");
  tw::bind_module_logger(m);

  tw::ClassBuilder(m, "SingleUserArchive", py::tuple(),
                   "The one user's login state for every site, per domain, in one JSON file.\n\n"
                   "The file is read once by the constructor; afterwards `data` is the archive, and every save\n"
                   "replaces the whole file (readable by its owner only) through a temporary sibling.")
      .def_init(&init, py::arg("archive_path") = kDefaultPath)
      .def_static("domain_from_url", &domain_from_url, py::arg("url"),
                  "The domain key of a URL: its host, lower-case, without user information or port.")
      .def("has_domain", &has_domain, py::arg("domain"))
      .def("get_cookies", &get_cookies, py::arg("domain"))
      .def("get_cookies_raw", &get_cookies_raw, py::arg("domain"))
      .def("get_storage", &get_storage, py::arg("domain"))
      .def("inject_into", &inject_into, py::arg("browser"), py::arg("domain"),
           "Writes the domain's cookies and web storage into the page that `browser` shows; true when the\n"
           "archive holds the domain.")
      .def("capture_from", &capture_from, py::arg("browser"), py::arg("domain"), py::arg("login_url") = py::none(),
           "Stores the live browser's cookies and web storage under `domain` and saves; true on success,\n"
           "false after logging the failure.")
      .def("clear_domain", &clear_domain, py::arg("domain"))
      .def("_load", &load)
      .def("_save", &save)
      .def("_inject_storage", &inject_storage, py::arg("browser"), py::arg("storage"))
      .def("_extract_storage", &extract_storage, py::arg("browser"), py::arg("kind"))
      .finish();
}
