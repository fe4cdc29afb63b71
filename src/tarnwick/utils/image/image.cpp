// Image utilities for chat requests and for the image cache on disk.
//
// The module reads like the Python module it replaces: the libraries it uses are module attributes looked
// up on every call (tests break one by setting it), the helpers call each other through the module too, and
// every failure of fetching or converting is a None result or a skipped item, never an exception. Only
// arguments of the wrong kind raise, on entry, before any request or file work.
#include "image.hpp"

#include <cstring>

namespace image {

tw::ModuleGlobals globals;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void encode_base64(const unsigned char* in, std::size_t n, unsigned char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | unsigned(in[i + 2]);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const unsigned v = (unsigned(in[i]) << 16) | (two ? unsigned(in[i + 1]) << 8 : 0u);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

}  // namespace

py::str base64_text(const char* prefix, std::size_t prefix_length, const py::bytes& data) {
  char* raw = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &raw, &size) != 0) throw py::error_already_set();
  const std::size_t n = static_cast<std::size_t>(size);
  const std::size_t length = prefix_length + (n + 2) / 3 * 4;
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (!text) throw py::error_already_set();
  py::str result = py::reinterpret_steal<py::str>(text);
  Py_UCS1* out = PyUnicode_1BYTE_DATA(text);
  std::memcpy(out, prefix, prefix_length);
  const auto* in = reinterpret_cast<const unsigned char*>(raw);
  if (n >= (std::size_t(1) << 20)) {
    // Both buffers belong to objects this call holds and nobody else sees yet.
    py::gil_scoped_release unlocked;
    encode_base64(in, n, out + prefix_length);
  } else {
    encode_base64(in, n, out + prefix_length);
  }
  return result;
}

}  // namespace image

PYBIND11_MODULE(image, m) {
  m.doc() =
      "Image fetching and bounded PNG conversion, PNG data URLs in chat messages, a validated image\n"
      "download cache, article image sources and chat image parts.";
  image::globals.bind(m);
  // Loading needs requests and Pillow; CairoSVG is imported only when an SVG is converted.
  m.attr("requests") = py::module_::import("requests");
  m.attr("Image") = py::module_::import("PIL.Image");
  m.attr("io") = py::module_::import("io");
  m.attr("hashlib") = py::module_::import("hashlib");
  m.attr("mimetypes") = py::module_::import("mimetypes");
  m.attr("os") = py::module_::import("os");
  tarnwick::import_names(m, "urllib.parse", {"urlparse", "urlsplit", "parse_qs"});

  m.attr("UA") =
      "Mozilla/5.0 (X11; Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124 Safari/537.36";
  py::set extensions;
  for (const char* ext : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tiff"}) extensions.add(py::str(ext));
  m.attr("IMG_EXTS") = extensions;
  m.attr("MIN_FILE_BYTES") = 1024;
  // The largest body _fetch_bytes reads; a longer one is a failed fetch.
  m.attr("MAX_FETCH_BYTES") = 64 * 1024 * 1024;
  m.attr("IMAGE_CONTENT_MARKERS") =
      py::make_tuple("image/png", "image/jpeg", "image/jpg", "image/webp", "image/gif", "image/bmp", "image/tiff",
                     "image/heic", "image/svg", "image/svg+xml", "application/octet-stream");
  // The operator's contact address in the download cache's User-Agent, until the project publishes one.
  m.attr("CONTACT_URL") = "https://tarnwick.invalid/";

  image::register_fetch(m);
  image::register_messages(m);
  image::register_cache(m);
  image::register_sources(m);
}
