// The browser route of one download: the resource as the adapter's tab already holds it, else from a
// temporary tab of the same browser, else fetched inside the current page with the page's cookies. Each way
// that fails hands on to the next; the entry falls back to HTTP when all three miss.
#include "shared.hpp"
#include "tarnwick_writer_file_js.hpp"

namespace file {

namespace {

constexpr double kReadyDeadlineS = 10.0;
constexpr double kPollS = 0.2;

// Stands in for a response when a file is named: only headers["Content-Type"] is read.
py::object fake_response(py::handle content_type) {
  py::dict headers;
  headers["Content-Type"] = content_type;
  return py::module_::import("types").attr("SimpleNamespace")(py::arg("headers") = headers);
}

py::object frame_id_of(const py::object& call_method) {
  py::object frame_id = py::none();
  tw::try_ordinary([&] {
    py::object tree = call_method("Page.getFrameTree");
    frame_id = tree.attr("get")("frameTree", py::dict()).attr("get")("frame", py::dict()).attr("get")("id");
  });
  return frame_id;
}

// Reads the resource through `call_method` and saves it; the path text, or None when there is no content
// or more than `max_bytes`. Errors propagate to the way's own guard.
py::object save_resource(const py::object& self, const DownloadArgs& a, const py::object& call_method,
                         const std::optional<long long>& max_bytes) {
  py::object frame_id = frame_id_of(call_method);
  py::object res = call_method("Page.getResourceContent", py::arg("frameId") = frame_id, py::arg("url") = a.url);
  py::object content = res.attr("get")("content");
  py::object b64flag = res.attr("get")("base64Encoded");
  if (!tw::truth(content)) return py::none();
  py::object data =
      tw::truth(b64flag) ? py::module_::import("base64").attr("b64decode")(content) : content.attr("encode")("utf-8");
  if (max_bytes && static_cast<long long>(py::len(data)) > *max_bytes) return py::none();
  py::str name = self.attr("_generate_filename")(a.url, a.index, a.pattern, fake_response(py::str("")));
  return save_bytes(self, name, data);
}

py::object from_current_tab(const py::object& self, const DownloadArgs& a, const py::object& browser,
                            const std::optional<long long>& max_bytes) {
  py::object tab = tw::getattr_or(browser, "_tab", py::none());
  py::object call_method = tab.is_none() ? py::object(py::none()) : tw::getattr_or(tab, "call_method", py::none());
  if (!PyCallable_Check(call_method.ptr())) return py::none();
  py::object saved = py::none();
  tw::try_ordinary([&] { saved = save_resource(self, a, call_method, max_bytes); });
  if (!saved.is_none()) globals.log("debug", "Saved (browser/CDP): ", saved);
  return saved;
}

void wait_until_ready(const py::object& call_method) {
  const double deadline = clock_now("time") + kReadyDeadlineS;
  while (clock_now("time") < deadline) {
    bool ready = false;
    tw::try_ordinary([&] {
      py::object rs = call_method("Runtime.evaluate", py::arg("expression") = "document.readyState",
                                  py::arg("returnByValue") = true);
      py::object value = rs.attr("get")("result", py::dict()).attr("get")("value");
      ready = value.equal(py::str("complete")) || value.equal(py::str("interactive"));
    });
    if (ready) return;
    tw::sleep_seconds(globals, kPollS);
  }
}

py::object from_temporary_tab(const py::object& self, const DownloadArgs& a, const py::object& browser,
                              const std::optional<long long>& max_bytes) {
  py::object browser_obj = tw::getattr_or(browser, "_browser", py::none());
  if (browser_obj.is_none()) return py::none();
  py::object saved = py::none();
  tw::try_ordinary([&] {
    py::object temp_tab = browser_obj.attr("new_tab")();
    // From here on the tab is closed on every way out: stopped, and closed in the browser even when
    // stopping fails, so no tab outlives the download.
    auto close_temp_tab = [&] {
      tw::try_ordinary([&] {
        tw::CleanupChain chain;
        chain.step([&] { temp_tab.attr("stop")(); });
        chain.step([&] { browser_obj.attr("close_tab")(temp_tab); });
        chain.finish();
      });
    };
    tw::CleanupChain chain;
    chain.step([&] {
      tw::try_ordinary([&] {
        temp_tab.attr("start")();
        tw::quiet_tab_close(temp_tab);
        py::object call_method = temp_tab.attr("call_method");
        for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"})
          tw::try_ordinary([&] { call_method(domain); });
        call_method("Page.navigate", py::arg("url") = a.url);
        wait_until_ready(call_method);
        tw::try_ordinary([&] { saved = save_resource(self, a, call_method, max_bytes); });
        if (!saved.is_none()) globals.log("debug", "Saved (browser/CDP-tab): ", saved);
      });
    });
    chain.step(close_temp_tab);
    chain.finish();
  });
  return saved;
}

// The address inside the script's single-quoted literal: backslashes doubled, then apostrophes escaped.
std::string quoted_for_script(const py::str& url) {
  py::str escaped = url.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'");
  return tw::utf8(escaped);  // UnicodeEncodeError (a lone surrogate) is the way's failure
}

py::object fetch_in_page(const py::object& self, const DownloadArgs& a, const py::object& browser,
                         const std::optional<long long>& max_bytes) {
  py::object cap = max_bytes ? py::object(py::int_(*max_bytes)) : py::object(py::none());
  std::string js = tw::fill_script(tarnwick::js::fetch_in_page, {{"/*__URL__*/", quoted_for_script(a.url)},
                                                                 {"/*__MAX_BYTES__*/null", tw::json_literal(cap)}});
  py::object result = browser.attr("eval_js")(js);
  const bool is_map = PyDict_Check(result.ptr());
  if (is_map && max_bytes && tw::truth(result.attr("get")("tooLarge"))) {
    globals.log("error", "Browser fetch failed for ", shown_url(a.url), ": ", over_cap_text(*max_bytes));
    return py::none();
  }
  if (!tw::truth(result) || !is_map || !tw::truth(result.attr("get")("ok"))) {
    py::object status = is_map ? result.attr("get")("status") : py::object(py::none());
    globals.log("error", "Browser fetch failed for ", shown_url(a.url), ": status=", status);
    return py::none();
  }
  py::object response = fake_response(result.attr("get")("ct", ""));
  py::str name = self.attr("_generate_filename")(a.url, a.index, a.pattern, response);
  py::object data = py::module_::import("base64").attr("b64decode")(result["b64"]);
  py::str saved = save_bytes(self, name, data);
  globals.log("debug", "Saved (browser): ", saved);
  return saved;
}

py::object download_single_browser(py::object self, py::object url, py::object index, py::object pattern,
                                   py::object file_type, py::object referer_override) {
  DownloadArgs a = download_args(url, index, pattern, file_type, referer_override);
  py::object saved = py::none();
  py::object error;
  if (tw::try_ordinary(
          [&] {
            py::object browser = self.attr("browser");
            if (browser.is_none()) return;
            const std::optional<long long> max_bytes = max_file_bytes();
            saved = from_current_tab(self, a, browser, max_bytes);
            if (saved.is_none()) saved = from_temporary_tab(self, a, browser, max_bytes);
            if (saved.is_none()) saved = fetch_in_page(self, a, browser, max_bytes);
          },
          &error))
    return saved;
  globals.log("error", "Browser download error for ", shown_url(a.url), ": ", tw::error_text(error));
  return py::none();
}

py::object download_entry(py::object self, py::object url, py::object index, py::object pattern, py::object file_type,
                          py::object referer_override) {
  DownloadArgs a = download_args(url, index, pattern, file_type, referer_override);
  if (tw::truth(self.attr("use_browser")) && !self.attr("browser").is_none()) {
    // The browser is the user's logged-in session: it is pointed only at web addresses, never at a local
    // file or another scheme, and such an address is not fetched at all.
    if (!tw::is_web_address(a.url)) {
      globals.log("warning", "Browser download skipped for ", shown_url(a.url),
                  ": only http and https addresses are fetched");
      return py::none();
    }
    py::object path = self.attr("_download_single_browser")(a.url, a.index, a.pattern, a.file_type, a.referer_override);
    if (PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) > 0) return path;
    globals.log("debug", "Browser download failed, fallback to requests: ", shown_url(a.url));
  }
  return self.attr("_download_single")(a.url, a.index, a.pattern, a.file_type, a.referer_override);
}

}  // namespace

void register_browser(tw::ClassBuilder& cls) {
  cls.def("_download_entry", &download_entry, py::arg("url"), py::arg("index"), py::arg("filename_pattern"),
          py::arg("file_type"), py::arg("referer_override"),
          "One download: through the browser when asked (falling back to HTTP), else over HTTP.")
      .def("_download_single_browser", &download_single_browser, py::arg("url"), py::arg("index"),
           py::arg("filename_pattern"), py::arg("file_type"), py::arg("referer_override") = py::none(),
           "Fetch `url` through the browser adapter; the path text, or None.");
}

}  // namespace file
