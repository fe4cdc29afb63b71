// Fetching one image and turning any raster image or SVG into a bounded RGB PNG.
#include "image.hpp"

#include <cmath>
#include <cstring>

namespace image {

namespace {

using namespace pybind11::literals;

// Serves twice: as the chunk size asked of iter_content and as the first capacity of a BodyBuffer.
constexpr Py_ssize_t kChunk = 65536;

// A growing bytes object: large buffers grow by realloc, which moves pages rather than copying them, and
// the final object is the buffer itself, so an accepted body is held once.
class BodyBuffer {
 public:
  // The first call needs n above zero, since otherwise nothing is allocated and bytes_ is still
  // null; read_capped_body skips empty chunks before it gets here.
  void append(const char* data, std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(PyBytes_AS_STRING(bytes_.ptr()) + size_, data, n);
    size_ += n;
  }
  // Cuts off the spare capacity and hands the object over. The buffer is spent afterwards: bytes_
  // is empty while size_ and capacity_ keep their values, so nothing may be appended again.
  py::bytes finish() {
    if (!bytes_) return py::bytes("", 0);
    PyObject* raw = bytes_.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size_)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
  }

 private:
  void grow(std::size_t needed) {
    // Doubling keeps the number of resizes small: with 65536 bytes of capacity and 200000 needed,
    // it goes to 262144 in one step.
    std::size_t capacity = capacity_ ? capacity_ : static_cast<std::size_t>(kChunk);
    while (capacity < needed) capacity *= 2;
    if (!bytes_) {
      PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
      if (!raw) throw py::error_already_set();
      bytes_ = py::reinterpret_steal<py::object>(raw);
    } else {
      // _PyBytes_Resize needs the sole reference and frees the object when it fails. Ownership
      // therefore leaves bytes_ first, so that the wrapper is empty and cannot release freed
      // memory if this throws.
      PyObject* raw = bytes_.release().ptr();
      if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(capacity)) != 0) throw py::error_already_set();
      bytes_ = py::reinterpret_steal<py::object>(raw);
    }
    capacity_ = capacity;
  }

  py::object bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

bool is_image_content(py::object resp) {
  py::object content_type = resp.attr("headers").attr("get")("Content-Type");
  py::object text = tw::truth(content_type) ? content_type.attr("lower")() : py::str("");
  for (py::handle marker : globals.get("IMAGE_CONTENT_MARKERS")) {
    // For a str this is a substring test, so "image/png; q=1" matches a marker "image/". The
    // header was lower-cased and the marker is not, so a marker with a capital letter does not
    // match.
    const int found = PySequence_Contains(text.ptr(), marker.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return true;
  }
  return false;
}

// "https://host/x" -> "https://": what comes before the first "//", and "//" again.
py::str scheme_referer(const py::str& url) {
  const Py_ssize_t at = PyUnicode_Find(url.ptr(), py::str("//").ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) throw py::error_already_set();
  py::str head = at < 0 ? url : tw::substring(url, 0, static_cast<std::size_t>(at));
  return py::reinterpret_steal<py::str>(PyUnicode_Concat(head.ptr(), py::str("//").ptr()));
}

// An argument of the wrong type raises to the caller; a network error, a status other than 200 and
// an oversized body end alike as None.
py::object fetch_bytes(py::object url, py::object timeout) {
  py::str text = tw::require_text(url, "url");
  py::int_ seconds = tw::truncate_to_int(timeout, "timeout");
  py::object body = py::none();
  tw::try_ordinary([&] {
    // Read at call time, so a caller (or a test) may lower the cap by setting the module attribute.
    const long long limit =
        tw::clamp_int(tw::truncate_to_int(globals.get("MAX_FETCH_BYTES"), "MAX_FETCH_BYTES"), -1, PY_SSIZE_T_MAX);
    py::dict headers;
    headers["User-Agent"] = globals.get("UA");
    headers["Referer"] = scheme_referer(text);
    // Streamed, so a body that never ends is cut at the cap instead of filling the memory.
    py::object resp = globals.get("requests")
                          .attr("get")(text, "headers"_a = headers, "timeout"_a = seconds, "allow_redirects"_a = true,
                                       "stream"_a = true);
    try {
      // body is set before the response is closed, so an ordinary error from the close() below
      // does not lose it.
      if (py::object(resp.attr("status_code")).equal(py::int_(200))) body = read_capped_body(resp, limit);
    } catch (...) {
      tw::try_ordinary([&] { resp.attr("close")(); });
      throw;
    }
    resp.attr("close")();
  });
  return body;
}

py::object encode_png(const py::bytes& data, const py::int_& max_side) {
  py::object image_module = globals.get("Image");
  py::object image = image_module.attr("open")(globals.get("io").attr("BytesIO")(data));
  if (tw::truth(tw::getattr_or(image, "is_animated", py::bool_(false)))) image.attr("seek")(0);
  image = image.attr("convert")("RGB");
  py::tuple size = image.attr("size");
  const double width = size[0].cast<double>();
  const double height = size[1].cast<double>();
  const double longer = width >= height ? width : height;
  const double bound = PyFloat_AsDouble(max_side.ptr());
  if (bound == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (longer <= 0) return py::none();
  // The longer side sets the scale and 1.0 caps it. With max_side 2048, 4096x1000 has scale 0.5
  // and becomes 2048x500, while 800x600 keeps its size. A max_side of zero or less leaves no side
  // of at least one pixel and ends as None.
  const double scale = std::min(1.0, bound / longer);
  if (scale < 1.0) {
    const double new_width = std::trunc(width * scale);
    const double new_height = std::trunc(height * scale);
    // Truncation can empty the shorter side: 4096x1 at scale 0.5 gives a height of 0.
    if (new_width < 1 || new_height < 1) return py::none();  // the imaging library refuses an empty size
    image = image.attr("resize")(py::make_tuple(static_cast<long long>(new_width), static_cast<long long>(new_height)),
                                 image_module.attr("LANCZOS"));
  }
  py::object out = globals.get("io").attr("BytesIO")();
  image.attr("save")(out, "format"_a = "PNG", "optimize"_a = true);
  return out.attr("getvalue")();
}

py::object bytes_to_png(py::object b, py::object max_side) {
  py::bytes data = tw::require_bytes(b, "b");
  py::int_ side = tw::truncate_to_int(max_side, "max_side");
  py::object png = py::none();
  tw::try_ordinary([&] { png = encode_png(data, side); });
  return png;
}

py::object svg_to_png(py::object svg_bytes, py::object max_side) {
  py::bytes data = tw::require_bytes(svg_bytes, "svg_bytes");
  py::int_ side = tw::truncate_to_int(max_side, "max_side");
  py::object raster;
  // Imported on every call: an absent or broken CairoSVG only costs SVG conversion. Never unsafe=True, so
  // a drawing from the web cannot pull in local files or other URLs.
  const bool rendered = tw::try_ordinary([&] {
    raster = py::module_::import("cairosvg").attr("svg2png")("bytestring"_a = data, "output_width"_a = side);
  });
  if (!rendered) return py::none();
  py::object png = py::none();
  // output_width fixes the width alone, so a tall drawing can still exceed side in height; this
  // second step brings it down. If it yields nothing, the raster is returned as rendered.
  tw::try_ordinary([&] { png = call("_bytes_to_png", raster, side); });
  if (!png.is_none() && tw::truth(png)) return png;
  return raster;
}

}  // namespace

// The sum is tested before the chunk is stored, so the buffer holds at most limit bytes, and a
// body of exactly limit bytes passes. With limit 100000, a second chunk of 65536 makes 131072 and
// ends the read. An empty body gives empty bytes, not None. The response is still open on return;
// closing it is the caller's part.
py::object read_capped_body(const py::object& resp, long long limit) {
  BodyBuffer buffer;
  long long running = 0;
  for (py::handle chunk : resp.attr("iter_content")(kChunk)) {
    py::bytes piece = tw::require_bytes(chunk, "chunk");
    const Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
    if (n == 0) continue;
    running += n;
    if (running > limit) return py::none();
    buffer.append(PyBytes_AS_STRING(piece.ptr()), static_cast<std::size_t>(n));
  }
  return buffer.finish();
}

void register_fetch(py::module_& m) {
  m.def("_is_image_content", &is_image_content, py::arg("resp"),
        "True when the response's Content-Type contains one of IMAGE_CONTENT_MARKERS (any letter case).");
  m.def("_fetch_bytes", &fetch_bytes, py::arg("url"), py::arg("timeout") = 15,
        "One GET with UA and a scheme-only Referer, redirects followed: the body of a 200 answer of at most\n"
        "MAX_FETCH_BYTES bytes, else None.");
  // svg_to_png reaches this entry through call() by the same string, so the two must match.
  m.def("_bytes_to_png", &bytes_to_png, py::arg("b"), py::arg("max_side") = 2048,
        "The image's first frame as an RGB PNG whose longer side is at most max_side (never enlarged),\n"
        "or None when it cannot be decoded or resized.");
  m.def("_svg_to_png", &svg_to_png, py::arg("svg_bytes"), py::arg("max_side") = 2048,
        "The SVG rendered max_side pixels wide, then bounded like _bytes_to_png; None when CairoSVG is\n"
        "missing or the document does not render. External resources of the drawing are not loaded.");
}

}  // namespace image
