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

// What ends one transfer early: the cap on the bytes written to the file and the deadline, each read from
// the module when the attempt starts and off when its constant is None.
struct TransferLimits {
  std::optional<long long> max_bytes;
  py::object max_seconds;  // as the module held it, for the error text; None: no deadline
  double deadline = 0;
};

TransferLimits transfer_limits() {
  TransferLimits limits{max_file_bytes(), globals.get("MAX_FILE_SECONDS")};
  if (!limits.max_seconds.is_none())
    limits.deadline = clock_now("monotonic") + tw::require_real(limits.max_seconds, "MAX_FILE_SECONDS");
  return limits;
}

// A failure of the transfer itself: a RequestException without a response, so no status and no retry.
[[noreturn]] void transfer_failed(const std::string& text) {
  tw::raise_error(globals.get("requests").attr("RequestException"), text);
}

// The Content-Length, when it is the number of bytes the file will get: the body carries no content
// encoding (a decoded body has another size, so the cap is then checked on the bytes as they come).
std::optional<long long> file_length(const py::object& response) {
  py::object encoding = response.attr("headers").attr("get")("Content-Encoding", "");
  if (tw::truth(encoding) && !encoding.attr("lower")().equal(py::str("identity"))) return std::nullopt;
  py::object length = tw::getattr_or(response.attr("raw"), "length_remaining", py::none());
  if (!PyLong_Check(length.ptr())) return std::nullopt;
  return tw::clamp_int(length);
}

// As requests' iter_content reports urllib3's errors while a body is read, so a broken body stays the
// RequestException it always was.
[[noreturn]] void raise_read_error(py::error_already_set& error) {
  py::module_ urllib3 = py::module_::import("urllib3.exceptions");
  py::object requests = globals.get("requests").attr("exceptions");
  static const std::pair<const char*, const char*> kAs[] = {{"ProtocolError", "ChunkedEncodingError"},
                                                            {"DecodeError", "ContentDecodingError"},
                                                            {"ReadTimeoutError", "ConnectionError"},
                                                            {"SSLError", "SSLError"}};
  for (const auto& [from, to] : kAs)
    if (error.matches(urllib3.attr(from))) tw::raise_error(requests.attr(to), error.value(), error.value());
  throw error;
}

// The body into `file` as it arrives, decoded as iter_content decodes it. Read by what has arrived (read1),
// not by whole 8192-byte pieces: a piece blocks until all of it is there, so a body that drips one byte at
// a time would never reach the deadline check.
void write_body(const py::object& response, const TransferLimits& limits, py::handle file) {
  py::object read1 = response.attr("raw").attr("read1");
  py::object write = file.attr("write");
  long long written = 0;
  for (;;) {
    py::object piece = tw::handle_ordinary([&] { return read1(8192, py::arg("decode_content") = true); },
                                           [](py::error_already_set& error) -> py::object { raise_read_error(error); });
    if (!limits.max_seconds.is_none() && clock_now("monotonic") > limits.deadline)
      transfer_failed("transfer longer than MAX_FILE_SECONDS = " + tw::shown(limits.max_seconds) + " s");
    if (piece.is_none()) return;
    const Py_ssize_t n = PyBytes_GET_SIZE(tw::require_bytes(piece, "piece").ptr());
    if (n == 0) return;
    written += n;
    if (limits.max_bytes && written > *limits.max_bytes) transfer_failed(over_cap_text(*limits.max_bytes));
    write(piece);
  }
}

// GET with `headers`, streamed into the file the response names; the response is closed in every case.
py::str fetch_and_save(const py::object& self, const DownloadArgs& a, const py::object& headers) {
  const TransferLimits limits = transfer_limits();
  py::object response = self.attr("_session")
                            .attr("get")(a.url, py::arg("headers") = headers, py::arg("timeout") = self.attr("timeout"),
                                         py::arg("stream") = true);
  py::str saved;
  tw::CleanupChain chain;
  chain.step([&] {
    response.attr("raise_for_status")();
    const std::optional<long long> length = file_length(response);
    if (limits.max_bytes && length && *length > *limits.max_bytes)
      transfer_failed(over_cap_text(*limits.max_bytes, "Content-Length " + std::to_string(*length)));
    py::str name = self.attr("_generate_filename")(a.url, a.index, a.pattern, response);
    saved = save_streamed(self, name, [&](py::handle file) { write_body(response, limits, file); });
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

std::optional<long long> max_file_bytes() {
  py::object cap = tw::truncate_to_int_or_none(globals.get("MAX_FILE_BYTES"), "MAX_FILE_BYTES");
  if (cap.is_none()) return std::nullopt;
  return tw::clamp_int(cap);
}

std::string over_cap_text(long long cap, const std::string& what) {
  return what + " larger than MAX_FILE_BYTES = " + std::to_string(cap) + " bytes";
}

py::str save_streamed(const py::object& self, const py::str& name, const std::function<void(py::handle)>& write) {
  py::object file_path = self.attr("save_path").attr("__truediv__")(name);
  tw::replace_file_with(file_path, write, tw::batch_save(kPartSuffix));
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
