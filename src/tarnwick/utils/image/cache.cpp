// The validated download cache: each source downloaded once, kept only when it is an image of bounded
// size, stored under the SHA-1 of its bytes with an extension inferred from four hints.
//
// Files are written to a temporary sibling and moved into place, so an interrupted or failing write
// never leaves a torn cache file. Responses dropped early are closed, and so is the session.
#include "image.hpp"

#include <cstring>

namespace image {

namespace {

using namespace pybind11::literals;

// The platform's classic image-header test (imghdr), in its order, on the whole body. imghdr itself is
// deprecated and gone in newer interpreters, so the rules live here.
const char* header_kind(const char* h, std::size_t n) {
  auto starts = [&](const char* prefix, std::size_t length) {
    return n >= length && std::memcmp(h, prefix, length) == 0;
  };
  auto at = [&](std::size_t offset, const char* text, std::size_t length) {
    return n >= offset + length && std::memcmp(h + offset, text, length) == 0;
  };
  // strchr also finds the terminating zero of the string it searches, so a zero byte at h[1] or
  // h[2] would count as a match; the two '\0' checks rule that out. "P6\n" passes for "36", "P6x"
  // does not.
  auto netpbm = [&](const char* digits) {
    return n >= 3 && h[0] == 'P' && h[1] != '\0' && std::strchr(digits, h[1]) != nullptr && h[2] != '\0' &&
           std::strchr(" \t\n\r", h[2]) != nullptr;
  };
  if (at(6, "JFIF", 4) || at(6, "Exif", 4) || starts("\xff\xd8\xff\xdb", 4)) return "jpeg";
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "gif";
  if (starts("MM", 2) || starts("II", 2)) return "tiff";
  if (starts("\x01\xda", 2)) return "rgb";
  if (netpbm("14")) return "pbm";
  if (netpbm("25")) return "pgm";
  if (netpbm("36")) return "ppm";
  if (starts("\x59\xa6\x6a\x95", 4)) return "rast";
  if (starts("#define ", 8)) return "xbm";
  if (starts("BM", 2)) return "bmp";
  if (starts("RIFF", 4) && at(8, "WEBP", 4)) return "webp";
  if (starts("\x76\x2f\x31\x01", 4)) return "exr";
  return nullptr;
}

py::object image_header_kind(const py::bytes& body) {
  const char* kind = header_kind(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr())));
  return kind ? py::object(py::str(kind)) : py::object(py::none());
}

// Content-Type as the cache compares it: up to the first ";", trimmed, lower-cased.
py::str normalized_content_type(const py::str& text) {
  const Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), ';', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (cut == -2) throw py::error_already_set();
  py::str head = cut < 0 ? text : tw::substring(text, 0, static_cast<std::size_t>(cut));
  return tw::strip(head).attr("lower")();
}

// The result is a mere hint, not checked against known formats: pick_best_ext drops what is not in
// IMG_EXTS. "?format=&type=PNG" gives ".png", since the blank format is skipped, and "?ext=.jpg"
// keeps its own dot.
py::object suggest_ext_from_query(py::object pr) {
  py::object query = pr.attr("query");
  py::object params = call("parse_qs", tw::truth(query) ? query : py::str(""), "keep_blank_values"_a = true);
  for (const char* key : {"format", "type", "ext"}) {
    py::object values = params.attr("get")(key);
    if (values.is_none() || !tw::truth(values)) continue;
    py::str value = tw::strip(tw::require_text(values[py::int_(0)], key)).attr("lower")();
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
    if (PyUnicode_READ_CHAR(value.ptr(), 0) == '.') return std::move(value);
    return py::str(".") + value;
  }
  return py::none();
}

py::object suggest_ext_from_content_type(py::object ct) {
  tw::require_text_or_none(ct, "ct");
  if (ct.is_none() || !tw::truth(ct)) return py::none();
  py::str type = normalized_content_type(ct);
  static const char* const kTable[][2] = {{"image/jpeg", ".jpg"},   {"image/jpg", ".jpg"},
                                          {"image/png", ".png"},    {"image/gif", ".gif"},
                                          {"image/webp", ".webp"},  {"image/bmp", ".bmp"},
                                          {"image/tiff", ".tiff"},  {"image/svg+xml", ".svg"},
                                          {"image/x-icon", ".ico"}, {"image/vnd.microsoft.icon", ".ico"}};
  for (const auto& row : kTable)
    if (type.equal(py::str(row[0]))) return py::str(row[1]);
  if (tw::truth(type.attr("startswith")("image/"))) return globals.get("mimetypes").attr("guess_extension")(type);
  return py::none();
}

// header_kind can name more formats than this table holds: "ppm", "rast" or "exr" gives None, and
// fetch_and_store then relies on the Content-Type or on Pillow to accept the body.
py::object imghdr_to_ext(py::object kind) {
  tw::require_text_or_none(kind, "kind");
  if (kind.is_none()) return py::none();
  static const char* const kTable[][2] = {{"jpeg", ".jpg"}, {"png", ".png"},   {"gif", ".gif"},
                                          {"bmp", ".bmp"},  {"tiff", ".tiff"}, {"webp", ".webp"}};
  for (const auto& row : kTable)
    if (kind.equal(py::str(row[0]))) return py::str(row[1]);
  return py::none();
}

py::str pick_best_ext(py::object url_path_ext, py::object query_ext, py::object ct_ext, py::object sniff_ext) {
  tw::require_text_or_none(url_path_ext, "url_path_ext");
  tw::require_text_or_none(query_ext, "query_ext");
  tw::require_text_or_none(ct_ext, "ct_ext");
  tw::require_text_or_none(sniff_ext, "sniff_ext");
  py::object known = globals.get("IMG_EXTS");
  // The order is the priority. With ct_ext None, sniff_ext ".png" and url_path_ext ".jpg" the
  // result is ".png", provided IMG_EXTS has it. A candidate outside IMG_EXTS does not stop the
  // search; the next hint gets its turn.
  for (const py::object& candidate : {ct_ext, sniff_ext, query_ext, url_path_ext}) {
    if (candidate.is_none() || !tw::truth(candidate)) continue;
    py::object lower = candidate.attr("lower")();
    const int member = PySequence_Contains(known.ptr(), lower.ptr());
    if (member < 0) throw py::error_already_set();
    if (member) return lower;
  }
  return py::str(".img");
}

py::str content_hash(py::object b) {
  py::bytes data = tw::require_bytes(b, "b");
  return globals.get("hashlib").attr("sha1")(data).attr("hexdigest")();
}

// The extension of the URL path's last segment, as os.path.splitext finds it (leading dots are part of the
// name), lower-cased; None for an empty path.
py::object path_extension(const py::object& parsed) {
  py::str path = parsed.attr("path");
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
  if (n == 0) return py::none();
  const Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
  const Py_ssize_t segment = slash < 0 ? 0 : slash + 1;
  const Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', segment, n, -1);
  if (dot < 0) return py::str("");
  // A dot counts only when some other character stands before it in the segment: "/a/b.PNG" gives
  // ".png", while "/a/.png" and "/a/..png" give an empty string, which pick_best_ext passes over.
  for (Py_ssize_t i = segment; i < dot; ++i)
    if (PyUnicode_READ_CHAR(path.ptr(), i) != '.')
      return tw::substring(path, static_cast<std::size_t>(dot), static_cast<std::size_t>(n)).attr("lower")();
  return py::str("");
}

struct Download {
  py::object src;
  py::object url;
};

// Holds the state of one download call: seen_ has the digests or URLs met so far, result_ the
// saved pairs. Each call builds a new CacheRun, so duplicates are recognised within one call and
// not across calls. take() keeps a failed download from ending the loop in run().
class CacheRun {
 public:
  // A dedupe_by other than "content" or "url" leaves both flags false, and then nothing is dropped
  // as a duplicate.
  CacheRun(py::object cache_dir, py::object logger, double timeout, py::int_ max_bytes, py::str dedupe_by)
      : cache_dir_(std::move(cache_dir)),
        logger_(std::move(logger)),
        timeout_(timeout),
        max_bytes_(std::move(max_bytes)),
        by_content_(dedupe_by.equal(py::str("content"))),
        by_url_(dedupe_by.equal(py::str("url"))) {
    headers_["User-Agent"] =
        py::str("Mozilla/5.0 (image-fetcher; +") + py::str(globals.get("CONTACT_URL")) + py::str(")");
  }

  py::list run(const py::list& sources) {
    globals.get("os").attr("makedirs")(cache_dir_, "exist_ok"_a = true);
    // What killed runs left, once for the whole folder; each save below skips its own sweep.
    tw::remove_leftover_siblings(cache_dir_, tw::batch_save().suffix);
    session_ = globals.get("requests").attr("Session")();
    try {
      for (py::handle src : sources) take(py::reinterpret_borrow<py::object>(src));
    } catch (...) {
      // The close is wrapped so that an ordinary failure in it does not replace the exception
      // already on its way out.
      tw::try_ordinary([&] { session_.attr("close")(); });
      throw;
    }
    session_.attr("close")();
    return result_;
  }

 private:
  void take(const py::object& src) {
    // These lookups stand outside try_ordinary: a source with no get method ends the whole run
    // with its exception, while a failed download costs just that source and a debug line.
    py::object url = src.attr("get")("url");
    if (url.is_none() || !tw::truth(url)) return;
    // In url mode a repeat is dropped before a request is made; content mode has to download the
    // body first to know its digest.
    if (by_url_ && seen_.contains(url)) return;
    py::object error;
    if (!tw::try_ordinary([&] { fetch_and_store(src, url); }, &error)) {
      tw::log_to(logger_, "debug", "download error: ", tw::loggable_url(url), " err=", error);
    }
  }

  void fetch_and_store(const py::object& src, const py::object& url) {
    // With stream on, get returns once the headers are in and read_body pulls the body later, so a
    // wrong status or an oversized body costs no full download. The response must then be closed
    // by hand, whether read_body returns or throws.
    py::object resp = session_.attr("get")(url, "headers"_a = headers_, "timeout"_a = timeout_, "stream"_a = true);
    py::object raw_object;
    try {
      raw_object = read_body(resp, url);
    } catch (...) {
      tw::try_ordinary([&] { resp.attr("close")(); });
      throw;
    }
    resp.attr("close")();
    if (raw_object.is_none()) return;
    py::bytes raw = raw_object;

    py::object digest;
    // The digest is recorded before the image test, so a repeated body that was no image is
    // dropped without being tested again.
    if (by_content_) {
      digest = call("_content_hash", raw);
      if (seen_.contains(digest)) return;
      seen_.add(digest);
    } else {
      // The URL is recorded only after its body has arrived: one that failed, was too large or did
      // not answer 200 is tried again if a later source repeats it. With both flags false a None
      // goes in, which is not looked up.
      seen_.add(by_url_ ? url : py::none());
    }

    py::object header = resp.attr("headers").attr("get")("Content-Type");
    py::str ct = normalized_content_type(tw::truth(header) ? py::str(header) : py::str(""));
    const bool by_type = tw::truth(ct.attr("startswith")("image/"));
    py::object kind = image_header_kind(raw);
    py::object sniff_ext = call("_imghdr_to_ext", kind);
    // One of three signs is enough: an image/ Content-Type, a header kind with a cache extension,
    // or a Pillow check. Pillow opens the body only when the first two say no; a "ppm" body sent
    // as text/plain gets that far.
    if (!by_type && sniff_ext.is_none() && !pillow_verifies(raw)) {
      tw::log_to(logger_, "debug", "skip non-image content: ", tw::loggable_url(url), " (ct=", ct, ", kind=", kind,
                 ")");
      return;
    }

    py::object parsed = call("urlparse", url);
    py::object ext = call("_pick_best_ext", path_extension(parsed), call("_suggest_ext_from_query", parsed),
                          call("_suggest_ext_from_content_type", ct), sniff_ext);
    // Content mode already has the digest. The other modes work it out here, so they hash only
    // bodies that passed the image test.
    if (!digest) digest = call("_content_hash", raw);
    py::object path = globals.get("os").attr("path").attr("join")(cache_dir_, py::str(digest) + py::str(ext));
    tw::replace_file_bytes(path, raw, tw::batch_save());
    // Appended after the write has returned, so a path in the result names a file that was stored;
    // a failed write throws past this line and take() logs it.
    result_.append(py::make_tuple(src, path));
  }

  // The body of a 200 answer of at most max_bytes bytes, or None (logged) when the answer is dropped.
  py::object read_body(const py::object& resp, const py::object& url) {
    py::object status = resp.attr("status_code");
    if (!status.equal(py::int_(200))) {
      tw::log_to(logger_, "debug", "skip non-200: ", status, " ", tw::loggable_url(url));
      return py::none();
    }
    // The limit is clamped to the range the reader's long long can hold, with -1 for a negative
    // max_bytes, which rejects a body of one byte or more. The log line prints the unclamped
    // max_bytes_.
    py::object body = read_capped_body(resp, tw::clamp_int(max_bytes_, -1, PY_SSIZE_T_MAX));
    if (body.is_none()) tw::log_to(logger_, "debug", "skip too large >", max_bytes_, " bytes: ", tw::loggable_url(url));
    return body;
  }

  bool pillow_verifies(const py::bytes& raw) {
    return tw::try_ordinary(
        [&] { globals.get("Image").attr("open")(globals.get("io").attr("BytesIO")(raw)).attr("verify")(); });
  }

  py::object cache_dir_;
  py::object logger_;
  double timeout_;
  py::int_ max_bytes_;
  bool by_content_;
  bool by_url_;
  py::dict headers_;
  py::object session_;
  py::set seen_;
  py::list result_;
};

py::list download_and_validate_images(py::object sources, py::object cache_dir, py::object logger_obj,
                                      py::object timeout, py::object max_bytes, py::object dedupe_by) {
  // Argument errors are raised here, before the folder is made or a request sent. Only the outer
  // list is checked; the sources in it are first touched in take().
  py::list records = tw::require_list(sources, "sources");
  tw::require_text(cache_dir, "cache_dir");
  const double seconds = tw::require_real(timeout, "timeout");
  py::int_ limit = tw::truncate_to_int(max_bytes, "max_bytes");
  py::str mode = tw::require_text(dedupe_by, "dedupe_by");
  return CacheRun(cache_dir, logger_obj, seconds, limit, mode).run(records);
}

}  // namespace

void register_cache(py::module_& m) {
  m.def("_download_and_validate_images", &download_and_validate_images, py::arg("sources"), py::arg("cache_dir"),
        py::arg("logger_obj"), py::arg("timeout") = 8.0, py::arg("max_bytes") = 20971520,
        py::arg("dedupe_by") = "content",
        "Download each source's \"url\" once into cache_dir as <sha1><ext> when it is an image of at most\n"
        "max_bytes bytes; returns (source, path) pairs of the saved ones. Failures are debug lines on\n"
        "logger_obj; dedupe_by \"content\" drops repeated bodies, \"url\" repeated URLs.");
  // fetch_and_store reaches several of these helpers through call() by the strings registered
  // here, such as "_pick_best_ext", so the two spellings must stay the same.
  m.def("_suggest_ext_from_query", &suggest_ext_from_query, py::arg("pr"),
        "\".\" + the first non-blank value of format, type or ext in the parsed URL's query, or None.");
  m.def("_suggest_ext_from_content_type", &suggest_ext_from_content_type, py::arg("ct"),
        "The file extension a Content-Type names (image types only), or None.");
  m.def("_imghdr_to_ext", &imghdr_to_ext, py::arg("kind"),
        "The cache extension of an image-header format name, or None.");
  m.def("_pick_best_ext", &pick_best_ext, py::arg("url_path_ext"), py::arg("query_ext"), py::arg("ct_ext"),
        py::arg("sniff_ext"),
        "The first of ct_ext, sniff_ext, query_ext, url_path_ext that is in IMG_EXTS (lower-cased), else \".img\".");
  m.def("_content_hash", &content_hash, py::arg("b"), "The SHA-1 of b as 40 lower-case hex digits.");
  // image_header_kind reads its argument with unchecked PyBytes macros, so a call from Python goes
  // through require_bytes first; fetch_and_store passes a body that is already bytes.
  m.def(
      "_image_header_kind", [](py::object h) { return image_header_kind(tw::require_bytes(h, "h")); }, py::arg("h"),
      "The image-header test (the rules of the standard library's imghdr) on the whole of h.");
}

}  // namespace image
