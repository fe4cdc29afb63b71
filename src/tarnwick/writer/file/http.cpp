// One download over the shared HTTP session, and the naming of every downloaded file.
#include "shared.hpp"

namespace file {

namespace {

py::str generate_filename(py::object self, py::object url_arg, py::object index_arg, py::object pattern_arg,
                          py::object response) {
  tw::require_exact_text(url_arg, "url", tw::Wording::incorrect_type);
  py::int_ index = tw::truncate_to_int(index_arg, "index", "int", tw::Wording::incorrect_type);
  tw::require_exact_text(pattern_arg, "pattern", tw::Wording::incorrect_type);
  py::object path_type = globals.get("Path");
  py::str name = path_type(globals.get("urlparse")(url_arg).attr("path")).attr("name");
  if (PyUnicode_GET_LENGTH(name.ptr()) == 0) name = join_text({py::str("file_"), index});
  py::object named = path_type(name);
  py::str stem = named.attr("stem");
  py::str ext = named.attr("suffix");
  if (PyUnicode_GET_LENGTH(ext.ptr()) == 0) {
    py::object content_type = response.attr("headers").attr("get")("Content-Type", "");
    py::object mime = py::list(content_type.attr("split")(";"))[0];
    py::object guessed = globals.get("mimetypes").attr("guess_extension")(mime);
    ext = guessed.is_none() ? py::str("") : py::str(guessed);
  }
  py::str filename = pattern_arg.attr("format")(py::arg("index") = index, py::arg("filename") = stem,
                                                py::arg("ext") = ext.attr("lstrip")("."));
  if (!tw::truth(filename.attr("endswith")(ext))) filename = join_text({filename, ext});
  return filename;
}

// Status of the response a requests error carries, or None.
py::object error_status(const py::object& error) {
  py::object response = tw::getattr_or(error, "response", py::none());
  if (response.is_none()) return py::none();
  return tw::getattr_or(response, "status_code", py::none());
}

// GET with `headers`, streamed into the file the response names; the response is closed in every case.
py::str fetch_and_save(const py::object& self, const DownloadArgs& a, const py::object& headers) {
  py::object response = self.attr("_session")
                            .attr("get")(a.url, py::arg("headers") = headers, py::arg("timeout") = self.attr("timeout"),
                                         py::arg("stream") = true);
  py::str saved;
  tw::CleanupChain chain;
  chain.step([&] {
    response.attr("raise_for_status")();
    py::str name = self.attr("_generate_filename")(a.url, a.index, a.pattern, response);
    saved = save_chunks(self, name, response.attr("iter_content")(py::arg("chunk_size") = 8192));
  });
  chain.step([&] { response.attr("close")(); });
  chain.finish();
  return saved;
}

py::object download_single(py::object self, py::object url, py::object index, py::object pattern, py::object file_type,
                           py::object referer_override) {
  DownloadArgs a = download_args(url, index, pattern, file_type, referer_override);
  globals.log("debug", "Downloading: ", shown_url(a.url));
  py::object request_exception = globals.get("requests").attr("RequestException");
  py::object saved;
  py::object error;
  bool ok = tw::try_ordinary(
      [&] {
        py::object headers = self.attr("_build_headers")(a.url, py::arg("referer_override") = a.referer_override);
        saved = fetch_and_save(self, a, headers);
      },
      &error);
  if (ok) {
    globals.log("debug", "Saved: ", saved);
    return saved;
  }
  if (!PyObject_IsInstance(error.ptr(), request_exception.ptr())) {
    globals.log("error", "Error downloading ", shown_url(a.url), ": ", tw::error_text(error));
    return py::none();
  }
  py::object status = error_status(error);
  if (status.is_none() || !status.equal(py::int_(403))) {
    globals.log("error", "Request failed for ", shown_url(a.url), ": ", tw::error_text(error));
    return py::none();
  }
  // One more try with the other browser's user agent: some servers refuse the first by its agent alone.
  py::object retry_error;
  if (!tw::try_ordinary(
          [&] {
            py::object headers = self.attr("_build_headers")(a.url, py::arg("referer_override") = a.referer_override,
                                                             py::arg("alt_ua") = true);
            saved = fetch_and_save(self, a, headers);
          },
          &retry_error)) {
    globals.log("error", "Request failed for ", shown_url(a.url), " (403 retry): ", tw::error_text(retry_error));
    return py::none();
  }
  globals.log("debug", "Saved (retry 403): ", saved);
  return saved;
}

}  // namespace

py::str save_chunks(const py::object& self, const py::str& name, py::handle chunks) {
  py::object file_path = self.attr("save_path").attr("__truediv__")(name);
  tw::replace_file_chunks(file_path, chunks, tw::batch_save(kPartSuffix));
  return py::str(file_path);
}

py::str save_bytes(const py::object& self, const py::str& name, py::handle data) {
  py::object file_path = self.attr("save_path").attr("__truediv__")(name);
  tw::replace_file_bytes(file_path, data, tw::batch_save(kPartSuffix));
  return py::str(file_path);
}

void register_http(tw::ClassBuilder& cls) {
  cls.def("_download_single", &download_single, py::arg("url"), py::arg("index"), py::arg("filename_pattern"),
          py::arg("file_type"), py::arg("referer_override") = py::none(),
          "Fetch `url` over the session into its file; the path text, or None (the reason is logged).")
      .def("_generate_filename", &generate_filename, py::arg("url"), py::arg("index"), py::arg("pattern"),
           py::arg("response"), "The file name for `url` by `pattern` ({index}, {filename}, {ext}).");
}

}  // namespace file
