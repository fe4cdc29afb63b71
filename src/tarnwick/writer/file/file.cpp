// The file downloader: the files that item records name, fetched in parallel into one folder, over HTTP
// with retries and browser-like headers, or through the user's browser session.
//
// A run gathers the addresses on the caller's thread, submits one download per address to a thread pool of
// its own and collects the results as they finish. The workers share the downloader's one HTTP session and
// its browser object. Every file is written to a unique ".part" sibling and moved into place only when whole.
#include "shared.hpp"

namespace file {

tw::ModuleGlobals globals;

// A lone surrogate cannot be encoded as UTF-8; backslashreplace turns it into its escape text, so
// that logging a failed address does not itself fail on it.
py::str shown_url(py::handle url) {
  py::object printable = py::str(url).attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
  return py::str(tw::loggable_url(printable));
}

// `which` names a function of the time module, "time" or "monotonic". PyFloat_AsDouble returns
// -1.0 on failure, but -1.0 can also be a real reading, hence the second test.
double clock_now(const char* which) {
  const double now = PyFloat_AsDouble(globals.get("time").attr(which)().ptr());
  if (now == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return now;
}

// Shared by the HTTP and browser entry points, so both refuse the same arguments in the same
// order. The borrows at the end convert nothing and rely on the text checks before them.
DownloadArgs download_args(py::handle url, py::handle index, py::handle pattern, py::handle file_type,
                           py::handle referer_override) {
  tw::require_exact_text(url, "url", tw::Wording::incorrect_type);
  py::int_ idx = tw::truncate_to_int(index, "index", "int", tw::Wording::incorrect_type);
  tw::require_exact_text(pattern, "filename_pattern", tw::Wording::incorrect_type);
  tw::require_exact_text(file_type, "file_type", tw::Wording::incorrect_type);
  py::object referer =
      tw::require_exact_text_or_none(referer_override, "referer_override", tw::Wording::incorrect_type);
  return DownloadArgs{py::reinterpret_borrow<py::str>(url), idx, py::reinterpret_borrow<py::str>(pattern),
                      py::reinterpret_borrow<py::str>(file_type), referer};
}

namespace {

// Ends in a space because build_headers appends the browser's own tokens directly.
const char* const kUserAgentBase = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ";

void init(py::object self, py::object save_path, py::object max_workers, py::object timeout, py::object headers,
          py::object use_browser_headers, py::object referer_from_url, py::object retries, py::object backoff_factor,
          py::object trust_env, py::object browser, py::object use_browser) {
  // The numbers and `headers` are checked before the first attribute is set, so a bad one leaves
  // the object untouched.
  py::int_ workers = tw::truncate_to_int(max_workers, "max_workers");
  py::int_ seconds = tw::truncate_to_int(timeout, "timeout");
  py::int_ tries = tw::truncate_to_int(retries, "retries");
  tw::require_exact_dict_or_none(headers, "headers");
  // The module itself imports without requests; its absence becomes an error only here, even for a
  // downloader meant to use the browser.
  if (!tw::truth(globals.get("REQUESTS_AVAILABLE")))
    tw::raise_error(PyExc_ImportError, "requests is required for file download. Install it with: pip install requests");
  self.attr("save_path") = globals.get("Path")(save_path);
  self.attr("max_workers") = workers;
  self.attr("timeout") = seconds;
  self.attr("use_browser_headers") = py::bool_(tw::truth(use_browser_headers));
  self.attr("referer_from_url") = py::bool_(tw::truth(referer_from_url));
  // A non-empty dict is kept by reference, so changes the caller makes to it later show up in
  // later requests.
  self.attr("headers") = tw::truth(headers) ? headers : py::dict();
  // Negative counts become 0: -3 means a single attempt.
  self.attr("retries") = tries > py::int_(0) ? tries : py::int_(0);
  self.attr("backoff_factor") = py::module_::import("builtins").attr("float")(backoff_factor);
  self.attr("trust_env") = py::bool_(tw::truth(trust_env));
  // _make_session reads trust_env, retries and backoff_factor from `self`, so these must be set
  // before this call.
  self.attr("_session") = self.attr("_make_session")();
  self.attr("browser") = browser;
  // Asking for the browser without giving one counts as not asking, and downloads go over HTTP.
  self.attr("use_browser") = py::bool_(tw::truth(use_browser) && !browser.is_none());
  self.attr("save_path").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
}

py::object make_session(py::object self) {
  py::object session = globals.get("requests").attr("Session")();
  session.attr("trust_env") = self.attr("trust_env");
  // The retry policy is optional: if it cannot be built, for instance because urllib3's Retry does
  // not know `allowed_methods`, the session keeps the stock adapters of requests.
  tw::try_ordinary([&] {
    py::object retries = self.attr("retries");
    // With retries = 2 one GET is sent at most three times, with growing pauses between. 403 is
    // not in the list because download_single answers it itself, with another user agent.
    py::object policy =
        py::module_::import("urllib3.util.retry")
            .attr("Retry")(py::arg("total") = retries, py::arg("connect") = retries, py::arg("read") = retries,
                           py::arg("backoff_factor") = self.attr("backoff_factor"),
                           py::arg("status_forcelist") = py::make_tuple(429, 500, 502, 503, 504),
                           py::arg("allowed_methods") = py::make_tuple("GET", "HEAD"));
    py::object adapter = py::module_::import("requests.adapters").attr("HTTPAdapter")(py::arg("max_retries") = policy);
    session.attr("mount")("http://", adapter);
    session.attr("mount")("https://", adapter);
  });
  return session;
}

// scheme://host[:port]/ of the address as written, without its user part: the site's root, never the
// credentials that an address may carry.
py::object site_root(const py::str& url) {
  py::object parts = globals.get("urlparse")(url);
  py::str scheme = parts.attr("scheme");
  // Splitting at the last "@" leaves the host and port: "user:pw@host:8080" gives "host:8080".
  // Without an "@" the whole text lands in the last part.
  py::str host = py::tuple(parts.attr("netloc").attr("rpartition")("@"))[2];
  // A relative address has no scheme or host, hence no root and no Referer.
  if (PyUnicode_GET_LENGTH(scheme.ptr()) == 0 || PyUnicode_GET_LENGTH(host.ptr()) == 0) return py::none();
  return join_text({scheme, py::str("://"), host, py::str("/")});
}

// Layers the headers from weakest to strongest: the browser-like defaults, then the Referer, then
// the caller's own headers.
py::dict build_headers(py::object self, py::object url_arg, py::object referer_override, py::object alt_ua) {
  tw::require_exact_text(url_arg, "url", tw::Wording::incorrect_type);
  py::object referer_text =
      tw::require_exact_text_or_none(referer_override, "referer_override", tw::Wording::incorrect_type);
  const bool alternative = tw::truth(alt_ua);
  py::dict custom = self.attr("headers");
  // With browser headers off, only the caller's headers are sent: `referer_override` and `alt_ua`
  // have no effect, and the 403 retry repeats the same headers. The copy keeps changes to the
  // returned dict out of `self.headers`.
  if (!tw::truth(self.attr("use_browser_headers"))) return custom.attr("copy")();
  py::dict headers;
  headers["User-Agent"] =
      std::string(kUserAgentBase) + (alternative ? "Edg/130.0 Safari/537.36" : "Chrome/130.0.0.0 Safari/537.36");
  headers["Accept"] = "image/avif,image/webp,image/*,*/*;q=0.8";
  headers["Accept-Language"] = "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7";
  headers["Connection"] = "keep-alive";
  // urlparse raises ValueError for some malformed addresses; the request then goes out without a
  // Referer instead of failing here.
  tw::try_ordinary([&] {
    // The record's page comes before the site's root; an empty text counts as no page.
    if (tw::truth(referer_text)) {
      headers["Referer"] = referer_text;
    } else if (tw::truth(self.attr("referer_from_url"))) {
      py::object root = site_root(py::reinterpret_borrow<py::str>(url_arg));
      if (!root.is_none()) headers["Referer"] = root;
    }
  });
  // Applied last so that the caller wins. A custom "User-Agent" therefore replaces the alternative
  // agent as well.
  headers.attr("update")(custom);
  return headers;
}

// The page each record names ("link", "page", "source": the first truthy one, else "source"), as text or None.
py::object record_referer(py::handle record) {
  if (!PyDict_Check(record.ptr())) return py::none();
  py::object value = py::none();
  bool found = false;
  // The search stops at the first truthy value of whatever type: {"link": "", "page": "p"} gives
  // "p", but a list under "link" ends the search and the result is None.
  for (const char* key : {"link", "page", "source"}) {
    value = record.attr("get")(key);
    if (tw::truth(value)) {
      found = true;
      break;
    }
  }
  if (!found) value = record.attr("get")("source");
  return PyUnicode_Check(value.ptr()) ? value : py::object(py::none());
}

py::list download(py::object self, py::object result, py::object target, py::object file_type, py::object pattern) {
  tw::require_exact_text(file_type, "file_type", tw::Wording::incorrect_type);
  tw::require_exact_text(pattern, "filename_pattern", tw::Wording::incorrect_type);
  // Runs before any thread starts, so a bad path or record raises to the caller instead of being
  // logged as a failed download.
  Gathered gathered = gather_urls(result, target);
  py::list saved_files;
  const std::size_t total = gathered.urls.size();
  if (total == 0) {
    globals.log("warning", "No URLs found to download");
    return saved_files;
  }
  globals.log("info", "Starting download of ", total, " files to ", self.attr("save_path"));
  // What a killed earlier run left behind, once for the whole folder.
  tw::remove_leftover_siblings(self.attr("save_path"), kPartSuffix);
  // The referer of an address is the page of the record it first appeared in.
  std::vector<py::object> referers(total, py::none());
  // A single record that is no list has origin -1, so its addresses carry no page, and
  // build_headers falls back to the site's root if allowed.
  if (PyList_Check(result.ptr())) {
    py::tuple records(result);
    for (std::size_t i = 0; i < total; ++i)
      if (gathered.origins[i] >= 0)
        referers[i] = record_referer(records[static_cast<std::size_t>(gathered.origins[i])]);
  }
  // A new pool for each run. ThreadPoolExecutor refuses a `max_workers` of 0 or less with
  // ValueError, so such a value passes the constructor and fails here.
  py::object pool = globals.get("ThreadPoolExecutor")(py::arg("max_workers") = self.attr("max_workers"));
  tw::CleanupChain chain;
  chain.step([&] {
    py::dict futures;
    // Looked up on `self`, so a subclass that overrides _download_entry is honoured.
    py::object entry = self.attr("_download_entry");
    for (std::size_t i = 0; i < total; ++i) {
      // The index counts addresses after duplicates are dropped, starting at 0, and fills {index}
      // in the file name.
      py::object future = pool.attr("submit")(entry, gathered.urls[i], py::int_(i), pattern, file_type, referers[i]);
      futures[future] = gathered.urls[i];
    }
    // Iterating the dict yields its futures, each as it finishes; the value stored under a future
    // is the address to log if it failed.
    for (py::handle future : globals.get("as_completed")(futures)) {
      py::object url = futures[future];
      py::object path, error;
      // result() raises again what the worker raised. It is logged and skipped, so one failure
      // does not end the run.
      if (!tw::try_ordinary([&] { path = future.attr("result")(); }, &error)) {
        globals.log("error", "Failed to download ", shown_url(url), ": ", tw::error_text(error));
        continue;
      }
      // None or an empty text means the download failed without raising; it is only left out of
      // the result.
      if (PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) > 0) saved_files.append(path);
    }
  });
  // Also runs when submitting or collecting fails. Nothing is cancelled, so downloads already
  // submitted finish first and no worker still writes into the folder after the return.
  chain.step([&] { pool.attr("shutdown")(py::arg("wait") = true); });
  chain.finish();
  globals.log("info", "Successfully downloaded ", saved_files.size(), "/", total, " files");
  return saved_files;
}

// Only an ImportError counts as "not installed"; any other error raised while requests loads stops
// the import of this module.
void bind_requests(py::module_& m) {
  py::object requests = py::none();
  bool available = true;
  try {
    requests = py::module_::import("requests");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    available = false;
  }
  m.attr("requests") = requests;
  m.attr("REQUESTS_AVAILABLE") = py::bool_(available);
}

}  // namespace

}  // namespace file

PYBIND11_MODULE(file, m) {
  namespace tw = tarnwick;
  m.doc() = "Parallel downloads of the files that item records name, over HTTP or through the browser.";
  file::globals.bind(m);
  tw::import_names(m, "pathlib", {"Path"});
  tw::import_names(m, "concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
  tw::import_names(m, "urllib.parse", {"urlparse"});
  m.attr("mimetypes") = py::module_::import("mimetypes");
  m.attr("time") = py::module_::import("time");
  // The limits of one file, read on every download; None switches one off.
  m.attr("MAX_FILE_BYTES") = py::int_(1LL << 30);
  // Counted on the monotonic clock from the start of each HTTP attempt, so the 403 retry gets its
  // own 900 seconds. The browser route reads only MAX_FILE_BYTES, here 1,073,741,824 bytes.
  m.attr("MAX_FILE_SECONDS") = py::int_(900);
  file::bind_requests(m);
  tw::bind_module_logger(m);
  tw::ClassBuilder(m, "DownloadError", py::make_tuple(py::handle(PyExc_Exception)),
                   "Custom exception for download operations.")
      .finish();
  tw::ClassBuilder cls(m, "FileDownloader", py::tuple(),
                       "Downloads the files that records name, several at a time, into `save_path`.\n\n"
                       "Over HTTP with retries and browser-like headers (one session for every run), or through\n"
                       "a browser adapter's session when `use_browser` is set. A failed file is logged and left\n"
                       "out of the result; nothing is raised for it.");
  // From `headers` on, arguments are accepted by keyword only.
  cls.def_init(&file::init, py::arg("save_path") = "./", py::arg("max_workers") = 5, py::arg("timeout") = 30,
               py::kw_only(), py::arg("headers") = py::none(), py::arg("use_browser_headers") = true,
               py::arg("referer_from_url") = true, py::arg("retries") = 2, py::arg("backoff_factor") = 0.5,
               py::arg("trust_env") = false, py::arg("browser") = py::none(), py::arg("use_browser") = false)
      .def("download", &file::download, py::arg("result"), py::arg("target"), py::arg("file_type") = "auto",
           py::arg("filename_pattern") = "{index}_{filename}",
           "Download every address under `target` in `result`; the saved paths, in the order they finished.");
  // The three calls add the methods of the other files to this same class, before finish() below.
  // Steps such as _download_single and _generate_filename are called through `self`, so they must
  // be registered under exactly these names.
  file::register_browser(cls);
  file::register_extraction(cls);
  file::register_http(cls);
  cls.def("_build_headers", &file::build_headers, py::arg("url"), py::kw_only(),
          py::arg("referer_override") = py::none(), py::arg("alt_ua") = false, "The headers of one request for `url`.")
      .def("_make_session", &file::make_session, "The requests session with retrying adapters.");
  cls.finish();
}
